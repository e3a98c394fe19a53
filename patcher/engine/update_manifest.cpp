// The signed update manifest: signature, listed digests and the new patcher's stamp.
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/digest/base64.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/engine/self_update.h"
#include "platform/system/section_reader.h"

namespace {

// 1 MiB, the most that VerifyUpdate reads of a manifest.
constexpr size_t kMaxManifest = 1 << 20;

// Reading stops once out has passed limit, by at most one block, so a huge file cannot fill the
// memory. A file that is too long fails instead of being cut short.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0 && out->size() <= limit) out->append(block, n);
  bool ok = ferror(f) == 0 && out->size() <= limit;
  fclose(f);
  return ok;
}

// Returns false so that a check can log and refuse in one return statement.
bool Refuse(const char* why, const std::string& file) {
  K7Log(K7LOG_ERROR, "self-update refused: %s [%s]", why, file.c_str());
  return false;
}

// This deleter and the next let unique_ptr free the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// keyText is base64, while sig is already decoded. Ed25519 does its own hashing, so no digest is
// named at the init and the data goes in with one call instead of in pieces. Only a result of 1
// counts as valid; OpenSSL reports a mismatch as 0 and may report errors as other values.
bool SignatureHolds(const std::string& keyText, const std::string& data, const std::string& sig) {
  unsigned char key[64];
  int keyLen = 0;
  if (!Base64Decode(keyText.c_str(), reinterpret_cast<char*>(key), sizeof(key), &keyLen) || keyLen != 32) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  // The file is hashed in blocks of 64 KiB, so its size does not matter for memory. The empty text
  // returned on failure never equals a listed digest of 64 characters, so VerifyUpdate refuses an
  // unreadable file as a mismatch.
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::string block(1 << 16, '\0');
  size_t n;
  while (ok && (n = fread(block.data(), 1, block.size(), f)) > 0) ok = EVP_DigestUpdate(ctx.get(), block.data(), n) == 1;
  // fread returns 0 for a read error as well as at the end of the file; without this test the
  // digest of a partly read file would be returned.
  ok = ok && ferror(f) == 0;
  fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// name -> lower-case digest; false when a line is not "<64 hex> <name>".
bool ParseManifest(const std::string& text, std::map<std::string, std::string>* digests) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line counts even without a line end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // 64 digits, the space at index 64 and at least one character of name make 66. The name is
    // everything from index 65 on, spaces included; if a name is listed twice, the later line
    // wins.
    if (line.size() < 66 || line[64] != ' ') return false;
    std::string hex = line.substr(0, 64);
    for (char& c : hex) {
      // Upper-case digits are lowered because VerifyUpdate compares the text exactly with
      // FileSha256's lower-case output.
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    (*digests)[line.substr(65)] = hex;
  }
  return true;
}

}  // namespace

// The order matters: the signature is checked over the manifest's exact bytes before a line of it
// is parsed, the digests are used only after that, and the stamp is read only from a patcher whose
// digest matched. The first failed check ends the run, and no file is changed.
bool VerifyUpdate(const SelfUpdatePlan& plan, const std::vector<std::string>& names) {
  const std::string manifestPath = plan.updateFolder + "/" + kUpdateManifest;
  const std::string sigPath = plan.updateFolder + "/" + kUpdateSignature;
  if (plan.publicKey.empty()) return Refuse("no update key is configured", manifestPath);
  std::string manifest, sig;
  if (!ReadSmallFile(manifestPath, kMaxManifest, &manifest)) return Refuse("cannot read the manifest", manifestPath);
  // A signature of 64 bytes takes 88 characters in base64, so 256 leaves room for line ends and
  // spaces, which are cut off next.
  if (!ReadSmallFile(sigPath, 256, &sig)) return Refuse("cannot read the signature", sigPath);
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r' || sig.back() == ' ')) sig.pop_back();
  char raw[96];
  int rawLen = 0;
  if (!Base64Decode(sig.c_str(), raw, sizeof(raw), &rawLen) || rawLen != 64) return Refuse("malformed signature", sigPath);
  if (!SignatureHolds(plan.publicKey, manifest, std::string(raw, 64))) return Refuse("the signature does not hold", sigPath);
  std::map<std::string, std::string> digests;
  if (!ParseManifest(manifest, &digests)) return Refuse("malformed manifest", manifestPath);
  bool havePatcher = false;
  for (const std::string& name : names) {
    std::string path = plan.updateFolder + "/" + name;
    // A name that was not downloaded is no error here; SwapUpdateFiles skips it in the same way.
    if (!CvFileExists(path.c_str())) continue;
    auto listed = digests.find(name);
    if (listed == digests.end()) return Refuse("file not in the manifest", path);
    if (FileSha256(path) != listed->second) return Refuse("digest mismatch", path);
    // Set only after the digest has matched, so a patcher that is missing from the list or the
    // folder leads to the refusal below.
    havePatcher = havePatcher || name == "patcher";
  }
  const std::string patcher = plan.updateFolder + "/patcher";
  if (!havePatcher) return Refuse("no new patcher in the update", patcher);
  int64_t stamp = 0;
  if (CvReadSectionStamp(patcher.c_str(), ".corvane", &stamp) != CV_SECTION_READ) return Refuse("no revision stamp", patcher);
  // An equal revision is refused too: with 100 running, a stamp of 100 fails and 101 passes.
  if (stamp <= plan.runningRevision) {
    K7Log(K7LOG_ERROR, "self-update refused: new patcher revision %lld is not above %lld [%s]",
          static_cast<long long>(stamp), static_cast<long long>(plan.runningRevision), patcher.c_str());
    return false;
  }
  return true;
}
