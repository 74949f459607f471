#include "tls/certificate_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/address_literal.h"
#include "tls/x509.h"

namespace sorvik {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The name form `openssl x509 -subject` prints by default ("O = Org, CN = host").
constexpr unsigned long kCliNameFlags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;

std::string NameText(const X509_NAME* name) {
  if (!name) return {};
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kCliNameFlags) < 0) return {};
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* time) {
  if (!time) return {};
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return {};
  return BioText(bio.get());
}

std::string Base64(const unsigned char* bytes, int length) {
  std::string out(static_cast<size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, length);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// ---- trust store ----

// The default trust locations in one store shared by every user. Loading them
// per context (the system bundle holds some 140 certificates) cost about 25 ms
// of CPU and 800 KB per TLS connection. The store is built again when the
// locations named by the environment or the bundle file change, so a user
// always sees what a fresh load would give. Any thread; guarded by its lock.
class DefaultTrustStore {
 public:
  X509_STORE* Acquire() {
    const Stamp now = CurrentStamp();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_ || !(now == stamp_)) {
      X509_STORE* fresh = X509_STORE_new();
      if (!fresh) return nullptr;
      // The default file and the hashed default directory, as the library's
      // default paths have always been (both follow SSL_CERT_FILE and
      // SSL_CERT_DIR). OpenSSL 3's X509_STORE_set_default_paths adds a third
      // lookup that reads the whole certificate directory on every issuer
      // lookup, i.e. at every handshake; it finds nothing the hashed directory
      // lookup does not.
      if (X509_LOOKUP* file = X509_STORE_add_lookup(fresh, X509_LOOKUP_file())) {
        X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
      }
      if (X509_LOOKUP* dir = X509_STORE_add_lookup(fresh, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
      }
      ERR_clear_error();  // a missing default file or directory is not an error here
      if (store_) X509_STORE_free(store_);
      store_ = fresh;
      stamp_ = now;
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  struct Stamp {
    std::string file, dir;
    long long sec = 0, nsec = 0, size = -1;
    unsigned long long inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp CurrentStamp() {
    Stamp s;
    const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    s.file = fileEnv ? fileEnv : X509_get_default_cert_file();
    s.dir = dirEnv ? dirEnv : X509_get_default_cert_dir();
    struct stat st {};
    if (::stat(s.file.c_str(), &st) == 0) {
      s.sec = st.st_mtim.tv_sec;
      s.nsec = st.st_mtim.tv_nsec;
      s.size = static_cast<long long>(st.st_size);
      s.inode = st.st_ino;
    }
    return s;
  }
  std::mutex mutex_;             // guards store_ and stamp_
  X509_STORE* store_ = nullptr;  // guarded by mutex_; one reference held until exit
  Stamp stamp_;                  // guarded by mutex_
};

// ---- chain verdict reasons ----

std::string WhichCertificate(const TChainVerdict& v, X509* cert) {
  if (v.Depth == 0) return "the certificate";
  return "a certificate of its chain (" + NameText(cert ? X509_get_subject_name(cert) : nullptr) + ")";
}

// "RSA 2048 bits", "EC 256 bits"; empty without a key.
std::string KeyText(X509* cert) {
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!key) return {};
  const char* type = EVP_PKEY_get0_type_name(key);
  std::string text = type ? type : "unknown";
  if (const int bits = EVP_PKEY_get_bits(key); bits > 0) text += " " + std::to_string(bits) + " bits";
  return text;
}

// The signature algorithm's long name ("sha1WithRSAEncryption").
std::string SignatureText(X509* cert) {
  const int nid = cert ? X509_get_signature_nid(cert) : NID_undef;
  const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  return name ? name : "an unknown algorithm";
}

// What a security level asks of keys and signatures, in plain words.
std::string LevelRequirement(int level) {
  static const char* const kMinimum[] = {"", "80", "112", "128", "192", "256"};
  static const char* const kExample[] = {"", "RSA 1024 bits or an elliptic curve of 160 bits",
                                         "RSA 2048 bits or an elliptic curve of 224 bits",
                                         "RSA 3072 bits or an elliptic curve of 256 bits",
                                         "RSA 7680 bits or an elliptic curve of 384 bits",
                                         "RSA 15360 bits or an elliptic curve of 512 bits"};
  const int at = level < 1 ? 1 : level > 5 ? 5 : level;
  return std::string("security level ") + std::to_string(level) + " asks for at least " + kMinimum[at] +
         " bits of strength: " + kExample[at];
}

// The critical extensions of `cert` that the library does not handle, by
// name or number ("1.2.3.4").
std::string UnknownCriticalExtensions(X509* cert) {
  std::string out;
  const int count = cert ? X509_get_ext_count(cert) : 0;
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (!X509_EXTENSION_get_critical(ext) || X509_supported_extension(ext)) continue;
    char text[128];
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(ext), 0);
    out += (out.empty() ? "" : ", ") + std::string(text);
  }
  return out.empty() ? std::string("unnamed") : out;
}

std::string ReasonFor(int error, int depth, X509* cert, X509* leaf, const std::string& expectedHost, int level,
                      bool sentOnlyLeaf, const std::string& constrainer) {
  TChainVerdict v;
  v.Depth = depth;
  const std::string which = WhichCertificate(v, cert);
  switch (error) {
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return which + " has a key too weak to be trusted (" + KeyText(cert) + "; " + LevelRequirement(level) + ")";
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return which + " is signed with a digest too weak to be trusted (" + SignatureText(cert) +
             "; SHA-1 and MD5 signatures can be forged)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return which + " has expired (valid until " + TimeText(cert ? X509_get0_notAfter(cert) : nullptr) + ")";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return which + " is not yet valid (valid from " + TimeText(cert ? X509_get0_notBefore(cert) : nullptr) + ")";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "the certificate is self-signed (" + NameText(X509_get_subject_name(leaf)) + ")";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "the chain ends in a self-signed certificate that is not trusted (" +
             NameText(cert ? X509_get_subject_name(cert) : nullptr) + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
      std::string reason = "the issuer is unknown (" + NameText(cert ? X509_get_issuer_name(cert) : nullptr) +
                           " is not in the trust store)";
      // An issuer that is no root (a name other than its own issuer's) is an
      // intermediate, which a server has to send with its own certificate.
      if (sentOnlyLeaf && depth == 0) {
        reason += "; the server sent only its own certificate and may not send its intermediate certificate: "
                  "configure the server to send its whole chain, or add the intermediate to the trust store "
                  "(SSL_CERT_FILE)";
      }
      return reason;
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const std::vector<std::string> names = CertificateNames(leaf);
      if (!names.empty() && names.front().rfind("CN:", 0) == 0) {
        return "name mismatch: expected \"" + expectedHost + "\", the certificate has no subjectAltName (its " +
               JoinedNames(names) + " is not taken for a host name: names are checked against the "
               "subjectAltName only)";
      }
      std::string partial;
      for (const std::string& name : names) {
        if (name.rfind("DNS:", 0) != 0) continue;
        const std::string dns = name.substr(4);
        const size_t star = dns.find('*');
        const size_t dot = dns.find('.');
        if (star != std::string::npos && !(star == 0 && dot == 1)) partial = dns;
      }
      return "name mismatch: expected \"" + expectedHost + "\", the certificate holds " +
             (names.empty() ? std::string("no names") : JoinedNames(names)) +
             (partial.empty() ? std::string()
                              : " (a wildcard names hosts only as the whole left-most label, as in \"*.example.org\"; "
                                "\"" + partial + "\" names none, as browsers refuse it too)");
    }
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return which + " has an extension marked critical that this program does not know (" +
             UnknownCriticalExtensions(cert) + "); a certificate with one may not be trusted";
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return which + "'s names (" + JoinedNames(CertificateNames(cert ? cert : leaf)) +
             ") are outside the names that " + constrainer + " allows its certificates (name constraints)";
    default:
      return which + ": " + X509_verify_cert_error_string(error);
  }
}

}  // namespace

X509_STORE* AcquireDefaultTrustStore() {
  static DefaultTrustStore* store = new DefaultTrustStore;  // lives until exit
  return store->Acquire();
}

int ChainSecurityLevel() {
  static const int level = [] {
    int configured = 0;
    if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
      configured = SSL_CTX_get_security_level(ctx);
      SSL_CTX_free(ctx);
    }
    ERR_clear_error();
    return configured > 2 ? configured : 2;
  }();
  return level;
}

// ---------------------------------------------------------------------------
// Host names

bool IsIpLiteral(const std::string& host) {
  return IsAddressLiteral(BareHost(host));
}

std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> names;
  if (!cert) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
      if (bio && GENERAL_NAME_print(bio.get(), sk_GENERAL_NAME_value(sans, i)) > 0) names.push_back(BioText(bio.get()));
    }
    GENERAL_NAMES_free(sans);
    return names;
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) names.push_back("CN:" + std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
    OPENSSL_free(utf8);
  }
  return names;
}

std::string JoinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// ---------------------------------------------------------------------------
// Chain and host name

TChainVerdict VerifyServerChain(X509* leaf, stack_st_X509* untrusted, const std::string& expectedHost,
                                X509_STORE* store, bool allowLegacy) {
  TChainVerdict verdict;
  if (!leaf) {
    verdict.Error = X509_V_ERR_UNSPECIFIED;
    verdict.Reason = "the server sent no certificate";
    return verdict;
  }
  const int level = ChainSecurityLevel();
  X509_STORE* own = store ? nullptr : AcquireDefaultTrustStore();
  X509_STORE* trust = store ? store : own;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ready = trust && ctx && X509_STORE_CTX_init(ctx, trust, leaf, untrusted) == 1;
  if (ready) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Keys and signatures of the leaf and of every certificate above it (the
    // trust anchor's own signature aside) at the security level.
    X509_VERIFY_PARAM_set_auth_level(param, allowLegacy ? 0 : level);
    // The subjectAltName alone names the host: no fallback to the common name.
    // A wildcard counts only as the whole left-most label ("*.example.test"),
    // as browsers take it: "f*.example.test" names no host.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const std::string host = BareHost(expectedHost);
    if (!host.empty()) {
      ready = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    }
  }
  if (!ready) {
    verdict.Error = X509_V_ERR_UNSPECIFIED;
    verdict.Reason = "the certificate could not be checked (out of memory or a malformed host name)";
  } else if (X509_verify_cert(ctx) == 1) {
    verdict.Ok = true;
    verdict.Error = X509_V_OK;
  } else {
    verdict.Error = X509_STORE_CTX_get_error(ctx);
    verdict.Depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* concerned = X509_STORE_CTX_get_current_cert(ctx);
    if (!concerned) concerned = leaf;
    // The certificate of the chain that holds name constraints, for a
    // violation of them: the nearest one above the certificate concerned.
    std::string constrainer = "a certificate of its chain";
    if (verdict.Error == X509_V_ERR_PERMITTED_VIOLATION || verdict.Error == X509_V_ERR_EXCLUDED_VIOLATION) {
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
      for (int i = verdict.Depth + 1; chain && i < sk_X509_num(chain); ++i) {
        X509* above = sk_X509_value(chain, i);
        if (X509_get_ext_by_NID(above, NID_name_constraints, -1) >= 0) {
          constrainer = "the certificate " + NameText(X509_get_subject_name(above)) + " (depth " + std::to_string(i) +
                        ")";
          break;
        }
      }
    }
    const int sent = untrusted ? sk_X509_num(untrusted) : 0;
    const bool sentOnlyLeaf = sent == 0 || (sent == 1 && X509_cmp(sk_X509_value(untrusted, 0), leaf) == 0);
    verdict.Reason = ReasonFor(verdict.Error, verdict.Depth, concerned, leaf, BareHost(expectedHost), level,
                               sentOnlyLeaf, constrainer);
  }
  if (ctx) X509_STORE_CTX_free(ctx);
  if (own) X509_STORE_free(own);
  ERR_clear_error();
  return verdict;
}

std::string ChainFailureLine(const TChainVerdict& verdict, bool keyPinnedAndMatching) {
  // A key or signature below the security level: an old server's own remedy too.
  const bool weak = verdict.Error == X509_V_ERR_EE_KEY_TOO_SMALL || verdict.Error == X509_V_ERR_CA_KEY_TOO_SMALL ||
                    verdict.Error == X509_V_ERR_CA_MD_TOO_WEAK;
  if (keyPinnedAndMatching) {
    // Pinning is done already: only the chain check stands in the way.
    return "Certificate check FAILED: " + verdict.Reason +
           ". The server's key is pinned (SSLPinnedKeys) and matches; to connect on the pin alone" +
           (weak ? ", allow an old server's weak certificate (SSLAllowLegacy=1), or" : ",") +
           " turn off \"Check chain and host name\" (SSLVerifyChain=0)";
  }
  return "Certificate check FAILED: " + verdict.Reason +
         ". To connect anyway, pin the server's key instead (\"Fetch from server…\" in the SSL tab, "
         "or SSLPinnedKeys)" +
         (weak ? ", allow an old server's weak certificate (SSLAllowLegacy=1)," : "") +
         " or turn off \"Check chain and host name\" (SSLVerifyChain=0)";
}

// ---------------------------------------------------------------------------
// SHA-256 public-key pins

std::string PublicKeyPin(X509* cert) {
  X509_PUBKEY* key = cert ? X509_get_X509_PUBKEY(cert) : nullptr;
  if (!key) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(key, &der);
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  return "sha256//" + Base64(digest, static_cast<int>(digestLength));
}

std::vector<std::string> ParseKeyPins(const std::string& setting) {
  std::vector<std::string> pins;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    std::string pin = Trimmed(setting.substr(start, end - start));
    if (!pin.empty()) pins.push_back(std::move(pin));
    start = end + 1;
  }
  return pins;
}

bool IsKeyPin(const std::string& pin) {
  static const std::string kPrefix = "sha256//";
  if (pin.rfind(kPrefix, 0) != 0) return false;
  const std::string value = pin.substr(kPrefix.size());
  // The base64 of 32 bytes: 44 characters, the last one "=" (the canonical
  // form PublicKeyPin writes, which is what is compared).
  if (value.size() != 44) return false;
  unsigned char decoded[48];
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size()));
  if (n != 33) return false;  // EVP_DecodeBlock counts the padding as a zero byte
  return Base64(decoded, 32) == value;
}

std::string KeyPinsProblem(const std::string& setting) {
  for (const std::string& pin : ParseKeyPins(setting)) {
    if (IsKeyPin(pin)) continue;
    return "SSLPinnedKeys: \"" + pin + "\" is not a key pin: a pin is \"sha256//\" and the base64 of the 32 bytes "
           "of a SHA-256 hash (44 characters), as \"Fetch from server…\" and sorvik --show-cert give it.";
  }
  return {};
}

bool KeyPinMatches(X509* cert, const std::vector<std::string>& pins) {
  const std::string actual = PublicKeyPin(cert);
  if (actual.empty()) return false;
  for (const std::string& pin : pins) {
    if (pin == actual) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The whole judgement

TCertificateJudgement JudgeServerCertificate(TIdX509& certificate, int depth, int error,
                                             const TCertificatePolicy& policy) {
  TCertificateJudgement j;
  std::vector<std::string>& lines = j.Lines;
  const std::string d = std::to_string(depth);
  const std::string e = std::to_string(error);
  const std::string prefix = "Depth: " + d + " Error: " + e;

  lines.push_back("SSL Verify Cert: " + certificate.FingerprintText());
  lines.push_back("SSL Verify S_Cert: " + certificate.Subject().NameHashText());
  lines.push_back("SSL Verify S_Cert: " + certificate.Subject().NameOneLine());
  lines.push_back("SSL Verify I_Cert: " + certificate.Issuer().NameHashText());
  lines.push_back("SSL Verify I_Cert: " + certificate.Issuer().NameOneLine());
  lines.push_back("SSL Verify Depth: " + d + " Error: " + e);

  // The newer checks come first, so that the VERIFIED line still ends a fully
  // accepted certificate. Without them nothing here runs and nothing is added.
  // A pin setting that is no pin refuses every server: said as the settings
  // error it is, not as an attack (a start refuses it before it gets here).
  if (const std::string problem = KeyPinsProblem(policy.PinnedKeys); !problem.empty()) {
    lines.push_back("Certificate check FAILED: " + problem);
    return j;
  }
  if (policy.VerifyChain) {
    const TChainVerdict verdict =
        VerifyServerChain(certificate.Handle(), certificate.Untrusted(), policy.ExpectedHost, nullptr, policy.AllowLegacy);
    if (!verdict.Ok) {
      const bool pinned = !policy.PinnedKeys.empty() &&
                          KeyPinMatches(certificate.Handle(), ParseKeyPins(policy.PinnedKeys));
      lines.push_back(ChainFailureLine(verdict, pinned));
      return j;
    }
    lines.push_back(prefix + " Certificate chain and host name OK");
  }
  if (!policy.PinnedKeys.empty()) {
    // Whatever the MD5 switch says: a key pin that is set always holds.
    if (!KeyPinMatches(certificate.Handle(), ParseKeyPins(policy.PinnedKeys))) {
      lines.push_back("Public key pin DIFFERENT, WARNING MITM (the server's key pin is " +
                      PublicKeyPin(certificate.Handle()) + ")");
      return j;
    }
    lines.push_back(prefix + " Public key pin OK");
  }
  if (!policy.VerifyMd5) {
    j.Accepted = true;
    j.Summary = VerificationSummaryLine(policy);
    return j;
  }
  // Exact comparisons: same length, same bytes; an empty pin never matches a
  // computed value (those are never empty).
  if (certificate.FingerprintText() != policy.Fingerprint || policy.Fingerprint.empty()) {
    lines.push_back("Certificate Fingerprint DIFFERENT, WARNING MITM");
    // The value to compare with what the server's owner says it should be.
    lines.push_back("The server's certificate fingerprint is " + certificate.FingerprintText() +
                    "; the pin (SSLFingerprint) is \"" + policy.Fingerprint + "\"");
    return j;
  }
  lines.push_back(prefix + " Certificate Fingerprint OK");
  if (certificate.Subject().NameHashText() != policy.SubjectHash) {
    lines.push_back("Subject hash DIFFERENT, WARNING MITM");
    return j;
  }
  lines.push_back(prefix + " Subject hash OK");
  if (certificate.Issuer().NameHashText() != policy.IssuerHash) {
    lines.push_back("Issuer hash DIFFERENT, WARNING MITM");
    return j;
  }
  lines.push_back(prefix + " Issuer hash OK");
  lines.push_back("-------------------SSL VERIFIED-------------------");
  j.Accepted = true;
  j.Summary = VerificationSummaryLine(policy);
  return j;
}

bool VerifiesServer(const TCertificatePolicy& policy) {
  return policy.VerifyChain || !policy.PinnedKeys.empty() || policy.VerifyMd5;
}

std::string VerificationSummaryLine(const TCertificatePolicy& policy) {
  std::vector<std::string> held;
  if (policy.VerifyChain) {
    held.push_back("trusted chain and host name \"" + BareHost(policy.ExpectedHost) + "\"");
  }
  if (!policy.PinnedKeys.empty()) held.push_back("public key pin");
  if (policy.VerifyMd5) held.push_back("certificate fingerprint and name hashes");
  if (held.empty()) {
    return "Server certificate NOT VERIFIED: no check is on for this tunnel (turn on \"Check chain and host "
           "name\" (SSLVerifyChain=1), or pin the server's key (SSLPinnedKeys))";
  }
  return "Server certificate verified: " + JoinedNames(held);
}

// ---------------------------------------------------------------------------
// Details

namespace {

TChainCertificate DescribeChainCertificate(X509* cert) {
  TChainCertificate c;
  c.Subject = NameText(X509_get_subject_name(cert));
  c.Issuer = NameText(X509_get_issuer_name(cert));
  c.NotBefore = TimeText(X509_get0_notBefore(cert));
  c.NotAfter = TimeText(X509_get0_notAfter(cert));
  c.Key = KeyText(cert);
  c.Signature = SignatureText(cert);
  c.KeyPin = PublicKeyPin(cert);
  return c;
}

}  // namespace

TCertificateDetails DescribeCertificate(X509* leaf, stack_st_X509* untrusted, const std::string& host,
                                        bool allowLegacy) {
  TCertificateDetails d;
  d.Host = host;
  if (!leaf) {
    d.Chain = VerifyServerChain(nullptr, nullptr, host);
    return d;
  }
  d.Subject = NameText(X509_get_subject_name(leaf));
  d.Issuer = NameText(X509_get_issuer_name(leaf));
  d.NotBefore = TimeText(X509_get0_notBefore(leaf));
  d.NotAfter = TimeText(X509_get0_notAfter(leaf));
  d.Names = CertificateNames(leaf);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &length) == 1) d.Sha256Fingerprint = HexPairsJoined(digest, length, ':');
  d.KeyPin = PublicKeyPin(leaf);
  TIdX509 wrapped(leaf);
  d.Md5Fingerprint = wrapped.FingerprintText();
  d.SubjectHash = wrapped.Subject().NameHashText();
  d.IssuerHash = wrapped.Issuer().NameHashText();
  d.Chain = VerifyServerChain(leaf, untrusted, host, nullptr, allowLegacy);
  // The chain as sent: the library's stack starts with the server's own
  // certificate; a stack without it (or none) is shown after the leaf.
  const int sent = untrusted ? sk_X509_num(untrusted) : 0;
  if (sent == 0 || X509_cmp(sk_X509_value(untrusted, 0), leaf) != 0) d.SentChain.push_back(DescribeChainCertificate(leaf));
  for (int i = 0; i < sent; ++i) d.SentChain.push_back(DescribeChainCertificate(sk_X509_value(untrusted, i)));
  return d;
}

std::string FormatCertificateDetails(const TCertificateDetails& d) {
  std::string out;
  const auto line = [&out](const char* label, const std::string& value) { out += std::string(label) + value + "\n"; };
  line("Subject: ", d.Subject);
  line("Issuer: ", d.Issuer);
  line("Valid from: ", d.NotBefore);
  line("Valid until: ", d.NotAfter);
  line("Names: ", JoinedNames(d.Names));
  line("SHA-256 fingerprint: ", d.Sha256Fingerprint);
  line("Key pin: ", d.KeyPin);
  line("MD5 fingerprint: ", d.Md5Fingerprint);
  line("Subject hash: ", d.SubjectHash);
  line("Issuer hash: ", d.IssuerHash);
  line("Chain check: ", d.Chain.Ok ? "passed (trusted chain, certificate names \"" + BareHost(d.Host) + "\")"
                                   : "failed: " + d.Chain.Reason);
  if (d.SentChain.empty()) return out;
  out += "\nCertificates the server sent (" + std::to_string(d.SentChain.size()) + "), its own first:\n";
  for (size_t i = 0; i < d.SentChain.size(); ++i) {
    const TChainCertificate& c = d.SentChain[i];
    out += std::to_string(i + 1) + ". Subject: " + c.Subject + "\n";
    out += "   Issuer: " + c.Issuer + "\n";
    out += "   Valid: " + c.NotBefore + " to " + c.NotAfter + "\n";
    out += "   Key: " + c.Key + ", signed with " + c.Signature + "\n";
    out += "   Key pin: " + c.KeyPin + "\n";
  }
  return out;
}

std::string FormatPinSettingsLines(const TCertificateDetails& d) {
  return "SSLPinnedKeys=" + d.KeyPin + "\n" + "SSLFingerprint=" + d.Md5Fingerprint + "\n" +
         "SSLSubjectHash=" + d.SubjectHash + "\n" + "SSLIssuerHash=" + d.IssuerHash + "\n";
}

// ---------------------------------------------------------------------------
// Client certificate

TClientIdentity::~TClientIdentity() {
  if (Certificate) X509_free(Certificate);
  if (Key) EVP_PKEY_free(Key);
  if (Chain) sk_X509_pop_free(Chain, X509_free);
}

namespace {

[[noreturn]] void ClientCertificateFailure(const std::string& what) {
  throw EIdOSSLClientCertificateError("Client certificate: " + what);
}

// The file's text, or a failure that names the file and the system's reason.
std::string ReadPemFile(const std::string& path, const char* role) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) ClientCertificateFailure(std::string("cannot read the ") + role + " file \"" + path + "\": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) ClientCertificateFailure(std::string("cannot read the ") + role + " file \"" + path + "\"");
  return text;
}

// The library never asks for a pass phrase: an encrypted key is refused.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool LooksEncrypted(const std::string& pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

bool HoldsPrivateKey(const std::string& pem) {
  return pem.find("PRIVATE KEY-----") != std::string::npos;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<const TClientIdentity> LoadClientIdentity(const std::string& path) {
  if (path.empty()) ClientCertificateFailure("no certificate file is set");
  const std::string pem = ReadPemFile(path, "certificate");
  auto identity = std::make_shared<TClientIdentity>();
  {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    identity->Certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr;
    if (!identity->Certificate) {
      ERR_clear_error();
      ClientCertificateFailure("\"" + path + "\" holds no PEM certificate");
    }
    identity->Chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)) {
      if (!identity->Chain || sk_X509_push(identity->Chain, more) <= 0) X509_free(more);
    }
    ERR_clear_error();
  }
  std::string keyPem = pem;
  identity->KeyPath = path;
  if (!HoldsPrivateKey(pem)) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    std::string keyPath = hasExtension ? path.substr(0, dot) + ".key" : path + ".key";
    if (hasExtension && !FileExists(keyPath) && FileExists(path + ".key")) keyPath = path + ".key";
    if (!FileExists(keyPath)) {
      ClientCertificateFailure("\"" + path + "\" holds no private key, and there is no key file \"" + keyPath + "\"");
    }
    keyPem = ReadPemFile(keyPath, "key");
    identity->KeyPath = keyPath;
  }
  if (LooksEncrypted(keyPem)) {
    ClientCertificateFailure("the private key in \"" + identity->KeyPath +
                             "\" is encrypted; store it without a pass phrase (openssl pkey -in KEY -out PLAIN)");
  }
  {
    BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
    identity->Key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr;
    ERR_clear_error();
  }
  if (!identity->Key) ClientCertificateFailure("no readable private key in \"" + identity->KeyPath + "\"");
  if (X509_check_private_key(identity->Certificate, identity->Key) != 1) {
    ERR_clear_error();
    ClientCertificateFailure("the private key in \"" + identity->KeyPath + "\" does not belong to the certificate in \"" +
                             path + "\"");
  }
  return identity;
}

void PresentClientIdentity(SSL* ssl, const TClientIdentity& identity) {
  bool ok = SSL_use_certificate(ssl, identity.Certificate) == 1 && SSL_use_PrivateKey(ssl, identity.Key) == 1;
  if (ok && identity.Chain && sk_X509_num(identity.Chain) > 0) ok = SSL_set1_chain(ssl, identity.Chain) == 1;
  if (!ok) {
    const unsigned long queued = ERR_get_error();
    char text[256];
    ERR_error_string_n(queued, text, sizeof text);
    ERR_clear_error();
    ClientCertificateFailure(std::string("the library refused it: ") + text);
  }
}

}  // namespace sorvik
