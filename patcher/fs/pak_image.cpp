// How much of an archive's tail its table takes, from its header block.
#include "patcher/fs/pak_image.h"

#include "patcher/fs/pak_cipher.h"
#include "patcher/fs/pak_format.h"
#include "patcher/fs/pak_key.h"

int64_t PakImageTailBytes(const std::string& headerBlock) {
  if (headerBlock.size() < static_cast<size_t>(kPakHeaderBlock)) return -1;
  uint8_t key[16];
  if (!CopyPakArchiveKey(key)) return -1;
  PakCipher cipher;
  const bool keyed = cipher.SetKey(key);
  // Wiped before either failure is looked at, so no return below leaves this copy on the stack.
  WipePakKeyBytes(key, sizeof key);
  uint8_t plain[kPakHeaderBytes];
  if (!keyed || !cipher.Decrypt(reinterpret_cast<const uint8_t*>(headerBlock.data()), plain, kPakHeaderBytes)) {
    return -1;
  }
  const PakHeader header = PakDecodeHeader(plain);
  if (header.magic != kPakMagic || header.usedCount < 0 || header.unusedCount < 0) return -1;
  // Widened before adding, since two int32 counts can overflow together. With 3 used and 1 unused:
  // 4 x 336 = 1344, rounded up to 1536, plus 512 gives 2048.
  return PakTableBytes(static_cast<int64_t>(header.usedCount) + header.unusedCount) + kPakHeaderBlock;
}
