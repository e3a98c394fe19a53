/*
 * Turns a message into a 64-byte Whirlpool value that can be compared, printed as hex and
 * serialized. Construction from data or text runs the whole message through a temporary
 * WhirlpoolContext and keeps only the result, so an object holds a finished digest from the start
 * and takes no further input. Comparison, hex output and serialization work straight on the stored
 * bytes. The self-test uses the same constructor and hex path, except for its longest message,
 * which it feeds to a context in pieces.
 */
#include "common/digest/whirlpool.h"

#include <cstring>

#include "base/cry_string.h"
#include "common/digest/whirlpool_context.h"

namespace {

// With len 0, Update returns before it looks at data, so a null pointer is accepted and Final pads
// an empty message.
void Digest(const void* data, size_t len, unsigned char out[64]) {
  cv_digest::WhirlpoolContext context;
  context.Update(data, len);
  context.Final(out);
}

// The standard test vectors of the final Whirlpool version, in order.
struct Vector {
  const char* text;  // null: one million times 'a'
  const char* digest;
};
const Vector kVectors[] = {
    {"",
     "19FA61D75522A4669B44E39C1D2E1726C530232130D407F89AFEE0964997F7A7"
     "3E83BE698B288FEBCF88E3E03C4F0757EA8964E59B63D93708B138CC42A66EB3"},
    {"a",
     "8ACA2602792AEC6F11A67206531FB7D7F0DFF59413145E6973C45001D0087B42"
     "D11BC645413AEFF63A42391A39145A591A92200D560195E53B478584FDAE231A"},
    {"abc",
     "4E2448A4C6F486BB16B6562C73B4020BF3043E3A731BCE721AE1B303D97E6D4C"
     "7181EEBDB6C57E277D0E34957114CBD6C797FC9D95D8B582D225292076D4EEF5"},
    {"message digest",
     "378C84A4126E2DC6E56DCC7458377AAC838D00032230F53CE1F5700C0FFB4D3B"
     "8421557659EF55C106B4B52AC5A4AAA692ED920052838F3362E86DBD37A8903E"},
    {"abcdefghijklmnopqrstuvwxyz",
     "F1D754662636FFE92C82EBB9212A484A8D38631EAD4238F5442EE13B8054E41B"
     "08BF2A9251C30B6A0B8AAE86177AB4A6F68F673E7207865D5D9819A3DBA4EB3B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "DC37E008CF9EE69BF11F00ED9ABA26901DD7C28CDEC066CC6AF42E40F82F3A1E"
     "08EBA26629129D8FB7CB57211B9281A65517CC879D7B962142C65F5A7AF01467"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "466EF18BABB0154D25B9D38A6414F5C08784372BCCB204D6549C4AFADB601429"
     "4D5BD8DF2A6C44E538CD047B2681A51A2C60481E88C5A20B2C2A80CF3A9A083B"},
    {"abcdbcdecdefdefgefghfghighijhijk",
     "2A987EA40F917061F5D6F0A0E4644F488A7A5A52DEEE656207C562F988E95C69"
     "16BDC8031BC5BE1B7B947639FE050B56939BAAA0ADFF9AE6745B7B181C3BE3FD"},
    {nullptr,
     "0C99005BEB57EFF50A7CF005560DDF5D29057FD86B20BFD62DECA0F1CCEA4AF5"
     "1FC15490EDDC47AF32BB2B66C34FF9AD8C6008AD677F77126953B226E4ED8B01"},
};

}  // namespace

CWhirlpoolHash::CWhirlpoolHash() { Digest(nullptr, 0, m_digest); }

CWhirlpoolHash::CWhirlpoolHash(const unsigned char* data, unsigned len) {
  // Null data counts as the empty message whatever len says, which gives the same value as the
  // default constructor.
  Digest(data, data != nullptr ? len : 0, m_digest);
}

CWhirlpoolHash::CWhirlpoolHash(const CryStringT<char>& text) {
  Digest(text.c_str(), static_cast<size_t>(text.GetLength()), m_digest);
}

bool CWhirlpoolHash::operator==(const CWhirlpoolHash& other) const {
  return std::memcmp(m_digest, other.m_digest, sizeof(m_digest)) == 0;
}

void CWhirlpoolHash::FormatHex(char out[129]) const {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 64; ++i) {
    // High nibble first: byte 0x19 becomes '1', then '9'.
    out[2 * i] = kHex[m_digest[i] >> 4];
    out[2 * i + 1] = kHex[m_digest[i] & 15];
  }
  out[128] = '\0';
}

CryStringT<char> CWhirlpoolHash::GetHumanReadable() const {
  char text[129];
  FormatHex(text);
  return CryStringT<char>(text, text + 128);
}

void CWhirlpoolHash::SerializeWith(CSerializeWrapper<ISerialize> serializer) {
  char name[5] = {'w', 'p', '0', '0', '\0'};
  for (int i = 0; i < 64; ++i) {
    // "wp" and the index as "%.2i" prints it: at least two digits.
    name[2] = static_cast<char>('0' + i / 10);
    name[3] = static_cast<char>('0' + i % 10);
    // The byte goes by reference, so a reading serializer overwrites the digest in place. The name
    // buffer is reused, so a kept pointer would see its text change at the next step.
    serializer.Value(name, m_digest[i]);
  }
}

bool CWhirlpoolHash::Test() {
  char text[129];
  for (const Vector& vector : kVectors) {
    CWhirlpoolHash hash;
    if (vector.text != nullptr) {
      hash = CWhirlpoolHash(reinterpret_cast<const unsigned char*>(vector.text),
                            static_cast<unsigned>(std::strlen(vector.text)));
    } else {
      cv_digest::WhirlpoolContext context;
      unsigned char chunk[1000];
      std::memset(chunk, 'a', sizeof(chunk));
      // 1000 pieces of 1000 bytes make the million. As 1000 = 15 * 64 + 40, the first piece leaves
      // 40 bytes pending, so the carry-over between updates is tested too.
      for (int i = 0; i < 1000; ++i) context.Update(chunk, sizeof(chunk));
      context.Final(hash.m_digest);
    }
    hash.FormatHex(text);
    // The comparison is case-sensitive, so expected digests must be upper-case, as FormatHex
    // writes them.
    if (std::strcmp(text, vector.digest) != 0) return false;
  }
  return true;
}
