/*
 * Times a PKCS#11 module's operations in one process and sets each result as a titled row for one
 * side of the report. Run opens the shared session_ and goes through the groups the plan wants;
 * groups that need the user call LogIn, which logs in once and leaves it so until Close. Most rows
 * come from Time, the median of repeated calls, and a failed call throws and ends the measurement.
 * RunTokenKey is a separate entry for a key stored on the token, with counters read around its
 * signatures.
 */
#include "bench_ops.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "bench_openssl.h"

// The null at the end lets a reader walk the list without a count. Run asks the plan for the first
// seven by these exact spellings, so a name changed here must change there too.
const char* const kOperationNames[] = {"session",     "login",     "growth", "find",
                                       "sha256",      "aes",       "rsa",    "token-sign",
                                       "slot-events", "processes", nullptr};

namespace rows {
const char kTokenSign[] = "RSA-2048 sign, key on the simulated token: wall time";
const char kRsaSign[] = "RSA-2048 sign (SHA256-RSA-PKCS), session key";
const char kOpenSslSign[] =
    "OpenSSL's own RSA-2048 sign (EVP_DigestSign, SHA-256) in the benchmark process, right after";
// Worded to follow the two signing rows, so it is set right after them.
const char kOverOpenSsl[] = "- the session-key sign above over OpenSSL's own (ratio)";
const char kRsaImport[] =
    "RSA-4096 private key made from its numbers (C_CreateObject and C_DestroyObject), session key";
const char kTokenSignCpu[] = "- the module's processor time per signature";
const char kTokenSignTokenCpu[] = "- the simulated token process's processor time per signature";
const char kTokenSignCommands[] = "- token commands (USB command wrappers) per signature";
const char kTokenSignRequests[] = "- simulated bus requests per signature";
const char kArrival[] = "token arrival -> C_WaitForSlotEvent returns in another process";
const char kRemoval[] = "token removal -> C_WaitForSlotEvent returns in another process";
// Processes(1) ends in "1 process (total)", Processes(4) in "4 processes (total)".
std::string Processes(int count) {
  return "SHA-256 of 1 KiB, " + std::to_string(count) +
         (count == 1 ? " process" : " processes") + " (total)";
}
}  // namespace rows

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
// The find row's title spells out 100 as text, so the two must change together.
constexpr CK_ULONG kFindObjects = 100;
const char kFindLabel[] = "vo-bench find";
// The slot's session objects at each step of the growth rows, and the
// batch a find-all asks for per C_FindObjects.
constexpr size_t kGrowthSteps[] = {100, 1000, 10000};
// A find-all over 10,000 objects in full batches takes 101 calls: 100 that fill the batch and one
// that finds nothing and ends the loop.
constexpr CK_ULONG kGrowthBatch = 100;

CK_UTF8CHAR_PTR Utf8(const char* text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// Data that is not all zeros, the same in every run.
std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t x = 0x9E3779B9u;
  for (unsigned char& b : data) {
    // A linear congruential step modulo 2^32. The low bits of such a generator repeat after short
    // periods, so the top byte is used.
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return data;
}

// Counts the processor time of all threads of this process, so work the module does on its own
// threads is included, and time spent waiting is not.
double ProcessCpuNs() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// "10,000".
std::string Grouped(size_t value) {
  std::string digits = std::to_string(value);
  // Works from the end in steps of three: for "10000" at is 5, a comma goes in at 2 and gives
  // "10,000", then at is 2 and the loop stops. The test is > 3, so "100" gets no leading comma.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Each index gives a different label, which the find by label relies on to get exactly one object.
std::string GrowthLabel(size_t index) { return "vo-bench growth " + std::to_string(index); }

// A public session data object with a label of its own.
CK_OBJECT_HANDLE CreateGrowthObject(CBenchModule& module, CK_SESSION_HANDLE session,
                                    size_t index) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  // Made on the first call only, so the timed creations later do not include filling it.
  static const std::vector<unsigned char> value = Pattern(32);
  const std::string label = GrowthLabel(index);
  // The entries point at the locals above, which live until C_CreateObject has returned. The count
  // passed below must match the number of entries.
  CK_ATTRIBUTE object[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
  };
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Check(module->C_CreateObject(session, object, 5, &handle), "C_CreateObject");
  return handle;
}

}  // namespace

// Runs op up to twice unrecorded, so that first-use costs stay out of the samples, then count
// times with the clock. A count of 5 makes 7 calls and a count of 1 makes 2, so op must leave
// things as it found them or bear the extra calls. The median keeps a few slow outliers from
// moving the result.
double CProcessBench::Time(int count, const std::function<void()>& op) {
  for (int i = 0; i < 2 && i < count; ++i) op();
  std::vector<double> samples;
  // Reserved ahead so that the vector does not grow between two samples.
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    double start = NowNs();
    op();
    samples.push_back(NowNs() - start);
  }
  return Median(&samples);
}

// The order matters. The session row runs before session_ is opened, so this object holds no other
// session then, and the login row runs before the groups that leave the user logged in. session_
// is set without a look at its old value, so Run belongs before RunTokenKey or after Close.
void CProcessBench::Run() {
  if (plan_.Wants("session")) MeasureSessions();
  session_ = module_.OpenSession(slot_);
  if (plan_.Wants("login")) MeasureLogin();
  if (plan_.Wants("growth")) MeasureGrowth();
  if (plan_.Wants("find")) MeasureFind();
  if (plan_.Wants("sha256")) MeasureDigests();
  if (plan_.Wants("aes")) MeasureCipher();
  if (plan_.Wants("rsa")) MeasureSessionRsa();
}

// Logs out while the session still exists, then closes it. Return values are ignored, so it can
// also tidy up after a failure, and a second call does nothing.
void CProcessBench::Close() {
  if (session_ == CK_INVALID_HANDLE) return;
  if (loggedIn_) module_->C_Logout(session_);
  module_->C_CloseSession(session_);
  session_ = CK_INVALID_HANDLE;
  loggedIn_ = false;
}

// Opens session_ if nobody has yet, so RunTokenKey works without Run. PKCS#11 shares the login
// among all of an application's sessions with the token, so one login also covers sessions opened
// elsewhere.
void CProcessBench::LogIn() {
  if (loggedIn_) return;
  if (session_ == CK_INVALID_HANDLE) session_ = module_.OpenSession(slot_);
  Check(module_->C_Login(session_, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), "C_Login");
  loggedIn_ = true;
}

void CProcessBench::MeasureSessions() {
  Set("open + close session", Time(plan_.iterations, [&] {
        CK_SESSION_HANDLE session = module_.OpenSession(slot_);
        Check(module_->C_CloseSession(session), "C_CloseSession");
      }));
}

void CProcessBench::MeasureLogin() {
  // Needs the user logged out at the start, or C_Login answers CKR_USER_ALREADY_LOGGED_IN and
  // Check throws. Each round ends logged out, so loggedIn_ stays false and correct.
  Set("login + logout (user PIN)", Time(plan_.Slow(), [&] {
        Check(module_->C_Login(session_, CKU_USER, Utf8(kUserPin), strlen(kUserPin)),
              "C_Login");
        Check(module_->C_Logout(session_), "C_Logout");
      }));
}

// The slot fills with session objects of a session of its own, which takes
// them along when it closes. At each step: reading one object's label,
// finding all objects and one by its label, creating and destroying one
// object (the count stays), and the time the whole filling took so far.
void CProcessBench::MeasureGrowth() {
  // The rows of one operation stand together, whatever the order of the
  // measurements.
  const std::string batch = std::to_string(kGrowthBatch);
  // The row numbers 0 to 5 are the ones used in the Set calls below. title(2, 1000) gives "find by
  // label (init, find, final), 1,000 session objects in the slot".
  auto title = [&](int row, size_t step) {
    const std::string suffix = ", " + Grouped(step) + " session objects in the slot";
    switch (row) {
      case 0:
        return "C_GetAttributeValue (CKA_LABEL)" + suffix;
      case 1:
        return "find-all (init, C_FindObjects by " + batch + ", final)" + suffix;
      case 2:
        return "find by label (init, find, final)" + suffix;
      case 3:
        return "C_CreateObject (session data object)" + suffix;
      case 4:
        return "C_DestroyObject (session data object)" + suffix;
      default:
        return "creating the first " + Grouped(step) + " session objects (total)";
    }
  };
  // Names all 18 rows, six operations at three sizes, operation by operation, because the
  // measurements below come size by size.
  for (int row = 0; row < 6; ++row) {
    for (size_t step : kGrowthSteps)
      report_.NotApplicable(side_, title(row, step), Unit::kNanoseconds, "not measured");
  }

  // SoftHSMv2 makes objects only for a logged-in user.
  LogIn();
  CK_SESSION_HANDLE session = module_.OpenSession(slot_);
  size_t created = 0;
  double filling = 0;
  for (size_t step : kGrowthSteps) {
    const double start = NowNs();
    CK_OBJECT_HANDLE middle = CK_INVALID_HANDLE;
    // created carries over between steps, so the step to 1,000 adds only 900 objects to the first
    // 100. The middle object has index 50, 500 and 5,000 and must be among the ones added in this
    // step; each size in kGrowthSteps therefore has to be at least twice the one before, or middle
    // stays invalid and the run stops.
    for (; created < step; ++created) {
      const CK_OBJECT_HANDLE handle = CreateGrowthObject(module_, session, created);
      if (created == step / 2) middle = handle;
    }
    // Adds up the creation time alone; the measurements between the steps are not in it. This row
    // is a single total, not a median.
    filling += NowNs() - start;
    Set(title(5, step), filling);
    if (middle == CK_INVALID_HANDLE) throw BenchFailure("no object in the middle of the slot");

    char label[64];
    Set(title(0, step), Time(plan_.iterations, [&] {
          // Built anew for each call because C_GetAttributeValue overwrites the length with the
          // label's real one. The 64 bytes are ample: "vo-bench growth 5000" has 20.
          CK_ATTRIBUTE query = {CKA_LABEL, label, sizeof label};
          Check(module_->C_GetAttributeValue(session, middle, &query, 1), "C_GetAttributeValue");
        }));

    CK_ULONG total = 0;
    std::vector<CK_OBJECT_HANDLE> handles(kGrowthBatch);
    Set(title(1, step), Time(plan_.Slow(), [&] {
          // Reset in each round, so the check after the timing sees the last round's total and not
          // the sum of all.
          total = 0;
          // An empty template matches every object the session can see.
          Check(module_->C_FindObjectsInit(session, nullptr, 0), "C_FindObjectsInit");
          CK_ULONG found = 0;
          do {
            Check(module_->C_FindObjects(session, handles.data(), kGrowthBatch, &found),
                  "C_FindObjects");
            total += found;
          } while (found != 0);
          Check(module_->C_FindObjectsFinal(session), "C_FindObjectsFinal");
        }));
    // More than step is accepted, since the slot may hold other objects as well; fewer means the
    // timing did not cover the whole set.
    if (total < step)
      throw BenchFailure("find-all found " + std::to_string(total) + " of " + Grouped(step));

    // The same middle object whose label was read above, so the search is for neither the first
    // nor the last one created.
    const std::string wanted = GrowthLabel(step / 2);
    CK_ATTRIBUTE search = {CKA_LABEL, const_cast<char*>(wanted.data()), wanted.size()};
    CK_ULONG found = 0;
    Set(title(2, step), Time(plan_.Slow(), [&] {
          // Room for two handles, so a second match would show as 2 and not pass as the single one
          // expected.
          CK_OBJECT_HANDLE handles[2];
          Check(module_->C_FindObjectsInit(session, &search, 1), "C_FindObjectsInit");
          Check(module_->C_FindObjects(session, handles, 2, &found), "C_FindObjects");
          Check(module_->C_FindObjectsFinal(session), "C_FindObjectsFinal");
        }));
    if (found != 1) throw BenchFailure("find by label found " + std::to_string(found) + " objects");

    // Each created object is destroyed again, so both count the same slot.
    std::vector<double> creates, destroys;
    // Done by hand and not with Time, because each round gives two samples. The two extra rounds
    // are the warm-up dropped below.
    for (int i = 0; i < plan_.iterations + 2; ++i) {
      const double createStart = NowNs();
      // The objects in the slot have indexes 0 to step - 1, so this label is not taken. The object
      // is gone before the next step creates the one with the same index.
      const CK_OBJECT_HANDLE handle = CreateGrowthObject(module_, session, step + 1);
      // One clock reading ends the creation and starts the destruction, so nothing between them
      // goes uncounted.
      const double destroyStart = NowNs();
      Check(module_->C_DestroyObject(session, handle), "C_DestroyObject");
      const double end = NowNs();
      if (i < 2) continue;
      creates.push_back(destroyStart - createStart);
      destroys.push_back(end - destroyStart);
    }
    Set(title(3, step), Median(&creates));
    Set(title(4, step), Median(&destroys));
  }
  // Closing the session destroys its 10,000 objects, so they do not slow the groups that Run
  // measures afterwards.
  Check(module_->C_CloseSession(session), "C_CloseSession");
}

// Creates 100 objects with one shared label in session_ and times a search that matches them all.
// They stay until that session closes, so a second call before Close would find 200 and fail the
// check at the end.
void CProcessBench::MeasureFind() {
  LogIn();
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  std::vector<unsigned char> value = Pattern(32);
  for (CK_ULONG i = 0; i < kFindObjects; ++i) {
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_LABEL, const_cast<char*>(kFindLabel), strlen(kFindLabel)},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE handle;
    Check(module_->C_CreateObject(session_, object, 4, &handle), "C_CreateObject");
  }
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_LABEL, const_cast<char*>(kFindLabel), strlen(kFindLabel)},
  };
  CK_ULONG found = 0;
  Set("find over 100 objects (init, find, final)", Time(plan_.iterations, [&] {
        // Twice the expected number, so surplus matches are counted and reported; with room for
        // just 100 they would go unnoticed.
        CK_OBJECT_HANDLE handles[2 * kFindObjects];
        Check(module_->C_FindObjectsInit(session_, search, 2), "C_FindObjectsInit");
        Check(module_->C_FindObjects(session_, handles, 2 * kFindObjects, &found),
              "C_FindObjects");
        Check(module_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
      }));
  // found holds the result of the last timed round.
  if (found != kFindObjects)
    throw BenchFailure("C_FindObjects found " + std::to_string(found) + " of " +
                       std::to_string(kFindObjects) + " objects");
}

void CProcessBench::MeasureDigests() {
  for (size_t size : {kKiB, kMiB}) {
    std::vector<unsigned char> data = Pattern(size);
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // The two sizes differ by a factor of 1,024, so the large one takes its number of rounds from
    // plan_.Bulk().
    Set(size == kKiB ? "SHA-256 of 1 KiB" : "SHA-256 of 1 MiB",
        Time(size == kKiB ? plan_.iterations : plan_.Bulk(), [&] {
          unsigned char digest[32];
          // Holds the buffer's size on the way in and the digest's on the way out, so it is set in
          // each round.
          CK_ULONG length = sizeof digest;
          Check(module_->C_DigestInit(session_, &sha256), "C_DigestInit");
          Check(module_->C_Digest(session_, data.data(), data.size(), digest, &length), "C_Digest");
        }));
  }
}

void CProcessBench::MeasureCipher() {
  LogIn();
  CK_MECHANISM generate = {CKM_AES_KEY_GEN, nullptr, 0};
  // CKA_VALUE_LEN counts bytes: 16 bytes are 128 bits.
  CK_ULONG keyLength = 16;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE keyTemplate[] = {
      {CKA_VALUE_LEN, &keyLength, sizeof keyLength},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_DECRYPT, &yes, sizeof yes},
  };
  CK_OBJECT_HANDLE key;
  Check(module_->C_GenerateKey(session_, &generate, keyTemplate, 4, &key), "C_GenerateKey(AES)");
  std::vector<unsigned char> data = Pattern(kMiB);
  // CKM_AES_CBC adds no padding, so the input must be whole 16-byte blocks (1 MiB is 65,536 of
  // them) and the output has the same length; the extra block is spare room.
  std::vector<unsigned char> out(kMiB + 16);
  unsigned char iv[16] = {};
  CK_MECHANISM cbc = {CKM_AES_CBC, iv, sizeof iv};
  Set("AES-128-CBC encryption of 1 MiB", Time(plan_.Bulk(), [&] {
        CK_ULONG length = out.size();
        // C_Encrypt ends the operation, so each round starts a new one, again from the same iv.
        Check(module_->C_EncryptInit(session_, &cbc, key), "C_EncryptInit");
        Check(module_->C_Encrypt(session_, data.data(), data.size(), out.data(), &length),
              "C_Encrypt");
      }));
}

// Makes an RSA-2048 pair in session_, either kept on the token or gone with the session. The
// private key is marked CKA_PRIVATE, so the user must be logged in before; both callers see to
// that.
void CProcessBench::GenerateRsaPair(bool onToken, CK_OBJECT_HANDLE* publicKey,
                                    CK_OBJECT_HANDLE* privateKey) {
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  // The public exponent as a big-endian number: 01 00 01 is 65537.
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  CK_BBOOL yes = CK_TRUE, token = onToken ? CK_TRUE : CK_FALSE;
  const char* label = onToken ? "vo-bench token key" : "vo-bench session key";
  unsigned char id[] = {0x42};
  // A session key also encrypts and decrypts (the last entries).
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
      {CKA_TOKEN, &token, sizeof token},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(label), strlen(label)},
      {CKA_ID, id, sizeof id},
      {CKA_ENCRYPT, &yes, sizeof yes},
  };
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &token, sizeof token},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(label), strlen(label)},
      {CKA_ID, id, sizeof id},
      {CKA_DECRYPT, &yes, sizeof yes},
  };
  // Widens both templates by their last entry for a session key: 7 public and 6 private entries,
  // against 6 and 5 for a token key. CKA_ENCRYPT and CKA_DECRYPT must therefore stay last, and a
  // new entry before them means raising the base counts.
  const CK_ULONG extra = onToken ? 0 : 1;
  Check(module_->C_GenerateKeyPair(session_, &generate, publicTemplate, 6 + extra,
                                   privateTemplate, 5 + extra, publicKey, privateKey),
        onToken ? "C_GenerateKeyPair(RSA-2048 on the token)" : "C_GenerateKeyPair(RSA-2048)");
}

// Measures one session key pair in a chain in which each part feeds the next: the signature left
// by the signing rounds is the one verified, and the cryptogram made with the public key is the
// one decrypted.
void CProcessBench::MeasureSessionRsa() {
  LogIn();
  CK_OBJECT_HANDLE publicKey, privateKey;
  GenerateRsaPair(false, &publicKey, &privateKey);
  std::vector<unsigned char> data = Pattern(64);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char signature[256];
  // Kept outside the lambda because the verification needs the last signature and its real length.
  CK_ULONG signatureLength = 0;
  const double sign = Time(plan_.Bulk(), [&] {
    signatureLength = sizeof signature;
    Check(module_->C_SignInit(session_, &mechanism, privateKey), "C_SignInit");
    Check(module_->C_Sign(session_, data.data(), data.size(), signature, &signatureLength),
          "C_Sign");
  });
  Set(rows::kRsaSign, sign);
  if (side_ == Side::kOurs) {
    // The yardstick, measured right after the module's signatures.
    const double openssl = MeasureOpenSslRsaSign(
        data.size(), [&](const std::function<void()>& op) { return Time(plan_.Bulk(), op); });
    Set(rows::kOpenSslSign, openssl);
    // Goes straight to the report with its own unit, as it is a ratio and not a time: 3 ms over 2
    // ms gives 1.5.
    report_.Set(side_, rows::kOverOpenSsl, Unit::kCount, sign / openssl);
  }
  Set("RSA-2048 verify (SHA256-RSA-PKCS), session key", Time(plan_.iterations, [&] {
        // A signature the module rejects comes back as CKR_SIGNATURE_INVALID and stops the run, so
        // only successful verifications are timed.
        Check(module_->C_VerifyInit(session_, &mechanism, publicKey), "C_VerifyInit");
        Check(module_->C_Verify(session_, data.data(), data.size(), signature, signatureLength),
              "C_Verify");
      }));

  MeasureRsaImport();

  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // The 32-byte message fits easily: PKCS#1 v1.5 padding takes at least 11 of the 256 bytes, which
  // leaves 245. The cryptogram is always as long as the modulus.
  std::vector<unsigned char> secret = Pattern(32), cryptogram(256), plain(256);
  CK_ULONG cryptogramLength = cryptogram.size();
  // Encrypted once, outside the clock; only the private-key side is measured.
  Check(module_->C_EncryptInit(session_, &pkcs, publicKey), "C_EncryptInit(RSA)");
  Check(module_->C_Encrypt(session_, secret.data(), secret.size(), cryptogram.data(),
                           &cryptogramLength),
        "C_Encrypt(RSA)");
  Set("RSA-2048 decrypt (RSA-PKCS, PKCS#1 v1.5), session key", Time(plan_.Bulk(), [&] {
        CK_ULONG length = plain.size();
        Check(module_->C_DecryptInit(session_, &pkcs, privateKey), "C_DecryptInit(RSA)");
        Check(module_->C_Decrypt(session_, cryptogram.data(), cryptogramLength, plain.data(),
                                 &length),
              "C_Decrypt(RSA)");
        if (length != secret.size()) throw BenchFailure("C_Decrypt(RSA) gave another message");
      }));
}

// What a module does with a private key's numbers when it is made: ours
// runs OpenSSL's whole check of the key (the primality of both primes
// among it) before it keeps the key.
void CProcessBench::MeasureRsaImport() {
  // Generating a 4096-bit key is slow, so it happens once per process and before the timing
  // starts.
  static const RsaKeyNumbers numbers = MakeOpenSslRsaNumbers(4096);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // The attribute only points at the bytes; they stay valid because numbers is static and is not
  // changed.
  auto number = [](CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value) {
    return CK_ATTRIBUTE{type, const_cast<unsigned char*>(value.data()),
                        static_cast<CK_ULONG>(value.size())};
  };
  CK_ATTRIBUTE key[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_KEY_TYPE, &keyType, sizeof keyType},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},
      number(CKA_MODULUS, numbers.n),
      number(CKA_PUBLIC_EXPONENT, numbers.e),
      number(CKA_PRIVATE_EXPONENT, numbers.d),
      number(CKA_PRIME_1, numbers.p),
      number(CKA_PRIME_2, numbers.q),
      number(CKA_EXPONENT_1, numbers.dp),
      number(CKA_EXPONENT_2, numbers.dq),
      number(CKA_COEFFICIENT, numbers.qinv),
  };
  // Destroying the key in the same round keeps the number of objects steady from sample to sample,
  // at the price of including that call in the time.
  Set(rows::kRsaImport, Time(plan_.Slow(), [&] {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        Check(module_->C_CreateObject(session_, key, sizeof key / sizeof key[0], &handle),
              "C_CreateObject(RSA-4096 private key)");
        Check(module_->C_DestroyObject(session_, handle), "C_DestroyObject(RSA-4096 private key)");
      }));
}

// Signs with a key that lives on the token and reports the median wall time, along with averages
// per signature of processor time, token commands and bus requests. The averages are differences
// between two readings divided by the number of signatures: 60 commands over 20 signatures give 3.
void CProcessBench::RunTokenKey(const std::function<TokenCounters()>& readCounters) {
  LogIn();
  CK_OBJECT_HANDLE publicKey, privateKey;
  GenerateRsaPair(true, &publicKey, &privateKey);
  std::vector<unsigned char> data = Pattern(64);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  auto sign = [&] {
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    Check(module_->C_SignInit(session_, &mechanism, privateKey), "C_SignInit(token key)");
    Check(module_->C_Sign(session_, data.data(), data.size(), signature, &length),
          "C_Sign(token key)");
  };
  sign();  // the first signature reads what later ones find in memory
  const int count = plan_.Slow();
  // The token's counters are read outside the two processor-time readings, so the cost of reading
  // them is not charged to the module.
  TokenCounters before = readCounters();
  double cpuBefore = ProcessCpuNs();
  std::vector<double> samples;
  // Time is not used here, because its unrecorded warm-up calls would raise the counters without
  // being part of count.
  for (int i = 0; i < count; ++i) {
    double start = NowNs();
    sign();
    samples.push_back(NowNs() - start);
  }
  double cpu = (ProcessCpuNs() - cpuBefore) / count;
  TokenCounters after = readCounters();
  Set(rows::kTokenSign, Median(&samples));
  Set(rows::kTokenSignCpu, cpu);
  Set(rows::kTokenSignTokenCpu, (after.cpuNs - before.cpuNs) / count);
  report_.Set(side_, rows::kTokenSignCommands, Unit::kCount,
              (after.commands - before.commands) / count);
  report_.Set(side_, rows::kTokenSignRequests, Unit::kCount,
              (after.busRequests - before.busRequests) / count);
  // Token objects outlive the session, so the pair has to be removed explicitly. The results are
  // already set by now, and a failure to destroy is ignored.
  module_->C_DestroyObject(session_, privateKey);
  module_->C_DestroyObject(session_, publicKey);
}
