#include "encoding.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "byte_helpers.h"
#include "ipc_sandbox.h"
#include "peer_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const unsigned char* bytes, size_t length) {
  std::vector<char> text(2 * length + 1);
  size_t size = 2 * length;
  return BytesToHexUnsigned(bytes, length, text.data(), &size) ? text.data() : "<bad>";
}

// RFC 4648, section 10.
const struct {
  const char* plain;
  const char* encoded;
} kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheRfcVectors) {
  for (const auto& v : kRfcVectors) {
    Bytes plain = BytesOf(v.plain);
    char out[16];
    memset(out, 'x', sizeof out);
    int64_t written = Base64Encode(out, plain.data(), static_cast<int64_t>(plain.size()));
    EXPECT_EQ(written, static_cast<int64_t>(strlen(v.encoded))) << v.plain;
    EXPECT_STREQ(out, v.encoded);
    EXPECT_EQ(out[written + 1], 'x') << "wrote past the terminator";
  }
  char out[4] = {'x', 'x', 'x', 'x'};
  const unsigned char any[1] = {1};
  EXPECT_EQ(Base64Encode(out, any, -5), 0);
  EXPECT_EQ(out[0], '\0');
}

TEST(Base64, DecodesTheRfcVectors) {
  for (const auto& v : kRfcVectors) {
    const int64_t count = static_cast<int64_t>(strlen(v.encoded));
    // The decoder writes whole groups; guard bytes behind them must stay.
    std::vector<unsigned char> out(static_cast<size_t>(count / 4 * 3) + 4, 0xEE);
    int64_t decoded = Base64Decode(out.data(), v.encoded, count);
    ASSERT_EQ(decoded, static_cast<int64_t>(strlen(v.plain))) << v.encoded;
    EXPECT_EQ(std::string(out.begin(), out.begin() + decoded), v.plain);
    for (size_t i = static_cast<size_t>(count / 4 * 3); i < out.size(); ++i)
      EXPECT_EQ(out[i], 0xEE) << v.encoded;
  }
}

TEST(Base64, DecoderGroupsAndPadding) {
  const struct {
    const char* text;
    int64_t result;
    const char* bytesHex;  // what is written (whole groups)
  } cases[] = {
      {"QQ==", 1, "410000"},  // padded group still writes three bytes
      {"QUI=", 2, "414200"},
      {"QUJD", 3, "414243"},
      {"QUJDRA==", 4, "414243440000"},
      {"QUJDR", -1, ""},  // not a multiple of 4: nothing written
      {"QUJ", -1, ""},
      {"", 0, ""},
      // More than two '=' never take more than two bytes off the group.
      {"Q===", 1, "400000"},
      {"QUJD====", 4, "414243000000"},
  };
  for (const auto& c : cases) {
    unsigned char out[16];
    memset(out, 0xEE, sizeof out);
    int64_t count = static_cast<int64_t>(strlen(c.text));
    EXPECT_EQ(Base64Decode(out, c.text, count), c.result) << c.text;
    size_t written = strlen(c.bytesHex) / 2;
    EXPECT_EQ(Hex(out, written), c.bytesHex) << c.text;
    EXPECT_EQ(out[written], 0xEE) << c.text;
  }
}

TEST(Base64, CharacterValues) {
  const struct {
    char c;
    int value;
  } cases[] = {{'A', 0},  {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61},
               {'+', 62}, {'/', 63}, {'=', 0},  {'\n', -1}, {'\r', -1}, {' ', -2},
               {'-', -2}, {'\0', -2}, {static_cast<char>(0xC3), -2}};
  for (const auto& c : cases) EXPECT_EQ(Base64CharValue(c.c), c.value) << int(c.c);
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 70; ++length) {
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<unsigned char>(random());
    std::vector<char> text((length + 2) / 3 * 4 + 1);
    int64_t chars = Base64Encode(text.data(), plain.data(), static_cast<int64_t>(length));
    ASSERT_EQ(chars, static_cast<int64_t>((length + 2) / 3 * 4));
    Bytes back(static_cast<size_t>(chars / 4 * 3));
    ASSERT_EQ(Base64Decode(back.data(), text.data(), chars), static_cast<int64_t>(length));
    back.resize(length);
    EXPECT_EQ(back, plain) << length;
  }
}

// A PEM text of the bytes 0..99, in 64-character lines.
std::string PemOf(const Bytes& der, const std::string& lineEnd) {
  std::vector<char> body((der.size() + 2) / 3 * 4 + 1);
  Base64Encode(body.data(), der.data(), static_cast<int64_t>(der.size()));
  std::string text = "-----BEGIN CERTIFICATE-----" + lineEnd;
  std::string all(body.data());
  for (size_t i = 0; i < all.size(); i += 64) text += all.substr(i, 64) + lineEnd;
  return text + "-----END CERTIFICATE-----" + lineEnd;
}

Bytes Sample() {
  Bytes der(100);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<unsigned char>(i * 7 + 3);
  return der;
}

TEST(PemBody, DecodesBodiesAndRefusesBrokenOnes) {
  const Bytes der = Sample();
  std::vector<char> bare(137);
  Base64Encode(bare.data(), der.data(), 100);
  const struct {
    std::string text;
    int64_t result;
  } cases[] = {
      {PemOf(der, "\r\n"), 100},
      {PemOf(der, "\n"), 100},
      {std::string(bare.data()), 100},                              // no armour
      {"\r\n" + std::string(bare.data()) + "\n", 100},              // leading line breaks
      {"-----BEGIN X-----\nQU JD\tRA\n==\n-----END X-----\n", 4},   // blanks dropped
      {"-----BEGIN CERTIFICATE----- \n" + std::string(bare.data()), -1},  // blank after BEGIN
      {"-----BEGIN CERTIFICATE\nQUJD\n", -1},                       // BEGIN line not closed
      {"-----BEGIN CERTIFICATE-----\n\r\n", -1},                    // no body at all
      {"-----BEGIN X-----\n-----END X-----\n", -1},                 // body is the END line
      {"-----BEGIN X-----\nQUJDR\n-----END X-----\n", -1},          // not whole groups
      {"", -1},
  };
  for (const auto& c : cases) {
    unsigned char out[160];
    EXPECT_EQ(DecodePemBody(c.text.c_str(), static_cast<int64_t>(c.text.size()), out, sizeof out),
              c.result)
        << c.text;
    if (c.result == 100) {
      EXPECT_EQ(Bytes(out, out + 100), der) << c.text;
    }
  }
  unsigned char out[8];
  EXPECT_EQ(DecodePemBody(nullptr, 10, out, sizeof out), -1);
}

TEST(PemBody, CapacityCountsTheWholeSpan) {
  const std::string pem = PemOf(Sample(), "\r\n");
  // The span runs from the first body character to the last Base64
  // character before the END line, its line breaks included.
  const size_t first = pem.find('\n') + 1;
  const size_t last = pem.find("-----END") - 3;  // before "\r\n"
  const int64_t span = static_cast<int64_t>(last - first + 1);
  std::vector<unsigned char> out(static_cast<size_t>(span * 3 / 4));
  const int64_t length = static_cast<int64_t>(pem.size());
  EXPECT_EQ(DecodePemBody(pem.c_str(), length, out.data(), span * 3 / 4 - 1), 0);
  EXPECT_EQ(DecodePemBody(pem.c_str(), length, out.data(), span * 3 / 4), 100);
  EXPECT_EQ(DecodePemBody(pem.c_str(), length, nullptr, 1000), 0);
}

TEST(PemBody, ReadsNoFurtherThanTheLength) {
  // An unterminated copy in a buffer of its exact size: any read past the
  // length would leave the allocation.
  const std::string pem = PemOf(Sample(), "\n");
  const size_t cut = pem.find("-----END");
  std::unique_ptr<char[]> exact(new char[cut]);
  memcpy(exact.get(), pem.data(), cut);
  unsigned char out[160];
  EXPECT_EQ(DecodePemBody(exact.get(), static_cast<int64_t>(cut), out, sizeof out), 100);
  EXPECT_EQ(Bytes(out, out + 100), Sample());
  // Only the BEGIN line within the length: nothing to decode.
  EXPECT_EQ(DecodePemBody(exact.get(), 28, out, sizeof out), -1);
}

// Certificates made by the openssl command, compared with its own reading.
class CertSerial : public ::testing::Test {
 protected:
  // Runs a shell command; its standard output, or fails the test.
  std::string Run(const std::string& command) {
    PeerProcess shell;
    EXPECT_TRUE(shell.Spawn("/bin/sh", {"-c", command}, {}));
    std::string output, line;
    while (shell.ReadLine(&line, 20000)) output += line + "\n";
    int status = shell.Wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return output;
  }

  Bytes MakeCertificate(const std::string& serial, bool version1) {
    const std::string dir = sandbox_.Directory();
    const std::string cert = dir + "/cert.der";
    const std::string keyOptions =
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir + "/key.pem";
    if (version1) {
      // A certificate signed from a request carries no version field.
      Run("openssl req -new " + keyOptions + " -subj /CN=v1 -out " + dir + "/req.csr 2>&1 && " +
          "openssl x509 -req -in " + dir + "/req.csr -key " + dir + "/key.pem -days 1 " +
          "-set_serial " + serial + " -outform DER -out " + cert + " 2>&1");
    } else {
      Run("openssl req -x509 " + keyOptions + " -subj /CN=Vostrelle -days 1 -set_serial " +
          serial + " -outform DER -out " + cert + " 2>&1");
    }
    std::ifstream in(cert, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // OpenSSL's serial number in upper-case hexadecimal.
  std::string OpensslSerial() {
    std::string out = Run("openssl x509 -inform DER -in " + sandbox_.Directory() +
                          "/cert.der -noout -serial");
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
      if (isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex;
  }

  IpcSandbox sandbox_;  // scratch directory
};

TEST_F(CertSerial, MatchesOpensslReading) {
  const std::string longSerial = "0x7F" + std::string(258, 'A');  // 130 content bytes
  const struct {
    std::string serial;
    bool version1;
    int64_t fieldSize;
  } cases[] = {
      {"1", false, 3},
      {"0x80", false, 4},  // a leading zero keeps the INTEGER positive
      {"0x010203040506070809", false, 11},
      {"0x7F0102030405060708090A0B0C0D0E0F10111213", false, 22},
      {longSerial, false, 133},  // length in the long form: 02 81 82 ...
      {"5", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const Bytes cert = MakeCertificate(c.serial, c.version1);
    ASSERT_GT(cert.size(), 100u);
    const int64_t length = static_cast<int64_t>(cert.size());
    EXPECT_EQ(GetCertSerialNumber(cert.data(), length, nullptr, 0), c.fieldSize);
    std::vector<unsigned char> field(static_cast<size_t>(c.fieldSize) + 1, 0xEE);
    EXPECT_EQ(GetCertSerialNumber(cert.data(), length, field.data(), c.fieldSize - 1), 0);
    EXPECT_EQ(field[0], 0xEE) << "copied into a buffer too small";
    ASSERT_EQ(GetCertSerialNumber(cert.data(), length, field.data(), c.fieldSize), c.fieldSize);
    EXPECT_EQ(field[0], 0x02);
    EXPECT_EQ(field.back(), 0xEE);
    const size_t header = field[1] < 0x80 ? 2 : 2 + (field[1] & 0x0F);
    std::string content = Hex(field.data() + header, static_cast<size_t>(c.fieldSize) - header);
    if (content.size() > 2 && content.compare(0, 2, "00") == 0) content.erase(0, 2);
    EXPECT_EQ(content, OpensslSerial());

    // Every shorter copy of the certificate, each in a buffer of its exact
    // size, is refused without a read past its end.
    const int64_t fieldEnd = [&] {
      int64_t at = 0;
      while (memcmp(cert.data() + at, field.data(), static_cast<size_t>(c.fieldSize)) != 0) ++at;
      return at + c.fieldSize;
    }();
    for (int64_t cut = 0; cut < fieldEnd; ++cut) {
      std::unique_ptr<unsigned char[]> prefix(new unsigned char[cut > 0 ? cut : 1]);
      memcpy(prefix.get(), cert.data(), static_cast<size_t>(cut));
      ASSERT_EQ(GetCertSerialNumber(prefix.get(), cut, nullptr, 0), -3) << cut;
    }
    EXPECT_EQ(GetCertSerialNumber(cert.data(), fieldEnd, nullptr, 0), c.fieldSize);
  }
}

TEST(CertSerialStructure, RefusesWhatIsNoCertificate) {
  const struct {
    Bytes der;
    int64_t result;
  } cases[] = {
      {{0x31, 0x03, 0x02, 0x01, 0x05}, -2},
      {{0x30, 0x05, 0x31, 0x03, 0x02, 0x01, 0x05}, -3},             // tbs not a SEQUENCE
      {{0x30, 0x07, 0x30, 0x05, 0x04, 0x03, 0x01, 0x02, 0x03}, -3},  // no INTEGER
      {{0x30, 0x06, 0x30, 0x04, 0x02, 0x80, 0x01, 0x05}, -3},        // indefinite length
      {{0x30, 0x09, 0x30, 0x07, 0x02, 0x85, 0, 0, 0, 0, 1}, -3},     // five length bytes
      {{0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05}, 3},               // version 1, short form
      {{0x30, 0x82, 0x00, 0x07, 0x30, 0x81, 0x04, 0x02, 0x82, 0x00, 0x01, 0x09}, 5},
      {{0x30, 0x06, 0x30, 0x04, 0xA0, 0x7F, 0x02, 0x01}, -3},  // version runs off the end
      {{0x30, 0x04, 0x30, 0x02, 0x02, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -3},  // 4 GiB serial
  };
  for (const auto& c : cases) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.der.size()]);
    memcpy(exact.get(), c.der.data(), c.der.size());
    EXPECT_EQ(GetCertSerialNumber(exact.get(), static_cast<int64_t>(c.der.size()), nullptr, 0),
              c.result)
        << Hex(c.der.data(), c.der.size());
  }
  EXPECT_EQ(GetCertSerialNumber(nullptr, 10, nullptr, 0), -1);
}

TEST(SplitQuoted, Tokens) {
  const struct {
    std::string text;
    bool result;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a  \"b c\"d \"\"", true, {"a", "b c", "d"}},
      {"   \t ", true, {}},
      {"", false, {}},
      {"open -n -a \"/Applications/x y.app\" 12 34", true,
       {"open", "-n", "-a", "/Applications/x y.app", "12", "34"}},
      {"x\"y z\"", true, {"x\"y", "z\""}},  // a quote inside a token is ordinary
      {"\"unclosed tail", true, {"unclosed tail"}},
      {"\" \t \" a", true, {"a"}},  // a quoted token of blanks only is dropped
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens{"kept"};
    EXPECT_EQ(SplitQuoted(c.text, &tokens), c.result) << c.text;
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(tokens, expected) << c.text;
  }
}

TEST(PasswordStrength, Grades) {
  const struct {
    std::string password;
    int grade;
  } cases[] = {
      {"", -1},
      {"abc", -1},
      {"A1!", -1},
      {"abcd", -1},                  // one class, short
      {std::string(17, 'a'), 0},     // one class, long
      {"17171717171717171", 0},      // 17 digits
      {"ab12", 0},
      {"abcd1234", 0},
      {"abcdefgh12345678", 0},       // 16: not above 16
      {"abcdefgh123456789", 1},
      {"!!!!", 0},                   // symbols only
      {"    ", 0},                   // the blank is a symbol
      {"abcd!!!!", 0},               // symbol and one class: above 8 needed
      {"abcd!!!!!", 1},
      {"aB!c", 0},                   // symbols, upper and lower: above 4 needed
      {"aB!cd", 1},
      {"aB1!", 1},                   // all four
      {"aB1c", 1},                   // digits, upper and lower
      {"1!A2", 1},                   // symbols, digits and upper
      {"\x01\x02\x03\x04", -1},      // control characters join no class
      {"\xC3\xA9\xC3\xA9\xC3\xA9", -1},  // bytes from 0x80 up join no class
      {"\xC3\xA9" "ab!!!!!!!", 1},   // ... and do not hide the others
  };
  for (const auto& c : cases)
    EXPECT_EQ(PasswordStrength(c.password.data(), static_cast<int32_t>(c.password.size())),
              c.grade)
        << c.password;
  EXPECT_EQ(PasswordStrength("abcd", -3), -1);
  EXPECT_EQ(PasswordStrength(nullptr, 8), -1);
}

}  // namespace
