/*
 * Compares digests and keyed digests with known answers, written as hex so that a mismatch can be
 * read. Plain digests run from a table across the algorithms, which also checks the stated length
 * of each. The HMAC checks go through both the SHA-1 shorthand and the general function that takes
 * an algorithm.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/crypto/Digest.h"

using namespace platform;

// The lengths matter as much as the algorithms. MD5 and SHA-1 work in 64-byte blocks and append at
// least 9 bytes of padding, so the 56-letter input spills into a second block (56 + 9 = 65), and
// the 80 digits fill more than one.
TEST(Digest, PublishedVectors) {
  const std::string million(1000000, 'a');
  const struct {
    DigestAlgorithm algorithm;
    std::string input;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestAlgorithm::SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::SHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {DigestAlgorithm::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
       "e80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    Data d = digest(c.algorithm, c.input);
    EXPECT_EQ(d.size(), digestLength(c.algorithm));
    // The input is cut to 20 characters in the message, or a failure would print a million
    // letters.
    EXPECT_EQ(hexString(d), c.hex) << c.input.substr(0, 20);
  }
  // The second argument asks for capitals; the digest is that of the "abc" row above.
  EXPECT_EQ(hexString(md5("abc"), true), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Digest, HMACVectors) {
  // RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256).
  EXPECT_EQ(hexString(hmacSHA1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hexString(hmacSHA1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the 64-byte block is hashed before use, which these 80 bytes force; the
  // shorter keys above are padded instead.
  std::vector<uint8_t> longKey(80, 0xaa);
  std::string message = "Test Using Larger Than Block-Size Key - Hash Key First";
  EXPECT_EQ(hexString(hmac(DigestAlgorithm::SHA1, longKey, bytesOf(message))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // Same key and message as the SHA-1 check above, so the different answer comes from the
  // algorithm alone.
  std::string jefe = "Jefe", what = "what do ya want for nothing?";
  EXPECT_EQ(hexString(hmac(DigestAlgorithm::SHA256, bytesOf(jefe), bytesOf(what))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
