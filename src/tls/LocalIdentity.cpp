/*
 * Keeps a local TLS identity for one site host: a self-signed P-256 authority whose name
 * constraints allow only that host, and a leaf certificate it signs for the host. LoadOrMake reads
 * the PEM file from the folder and keeps it when Parse succeeds and both AuthorityFits and
 * LeafFits hold. When only the leaf no longer fits, it remakes just the leaf; otherwise it makes a
 * new authority and a new leaf. Whatever is made is written back whole through a temporary file,
 * in the order Pem writes and Parse reads: authority, its key, leaf, its key.
 */
#include "tls/LocalIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/OpenSslError.h"

namespace velm {
namespace {

constexpr const char* kPemCertificate = "CERTIFICATE";
constexpr int kSecondsPerDay = 24 * 60 * 60;
// Certificates start an hour back, so a clock a little behind ours still takes them.
constexpr long kBackdateSeconds = 3600;

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool IsIpv6(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Returns a DNS general name that owns its text, or null with both objects freed; the caller takes
// ownership of the result.
GENERAL_NAME* DnsName(const std::string& name) {
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  GENERAL_NAME* general = GENERAL_NAME_new();
  if (!text || !general || !ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(general);
    return nullptr;
  }
  GENERAL_NAME_set0_value(general, GEN_DNS, text);
  return general;
}

// An address ("1.2.3.4") or, with nc, an address and mask ("1.2.3.4/255.255.255.255").
GENERAL_NAME* IpName(const std::string& text, bool nc) {
  // With nc the text must carry a mask, and the octet string holds the address followed by the
  // mask.
  ASN1_OCTET_STRING* address = nc ? a2i_IPADDRESS_NC(text.c_str()) : a2i_IPADDRESS(text.c_str());
  GENERAL_NAME* general = GENERAL_NAME_new();
  if (!address || !general) {
    ASN1_OCTET_STRING_free(address);
    GENERAL_NAME_free(general);
    return nullptr;
  }
  GENERAL_NAME_set0_value(general, GEN_IPADD, address);
  return general;
}

// Takes ownership of name in every case: it is freed when no subtree can be made and is owned by
// the subtree once placed in it. The push returns the new count, so a result above 0 means it was
// added.
bool AddSubtree(STACK_OF(GENERAL_SUBTREE) * list, GENERAL_NAME* name) {
  if (!name) return false;
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  if (!subtree) {
    GENERAL_NAME_free(name);
    return false;
  }
  // Any base the new subtree already holds is freed before name replaces it.
  GENERAL_NAME_free(subtree->base);
  subtree->base = name;
  if (sk_GENERAL_SUBTREE_push(list, subtree) > 0) return true;
  GENERAL_SUBTREE_free(subtree);
  return false;
}

using TConstraintsPtr =
    std::unique_ptr<NAME_CONSTRAINTS, TOpenSslFree<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

// Only the host: a DNS name and none below it, and no IP address at all; or the one address,
// and no DNS name at all.
TConstraintsPtr HostConstraints(const std::string& host) {
  TConstraintsPtr nc(NAME_CONSTRAINTS_new());
  if (!nc) return nullptr;
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (!nc->permittedSubtrees || !nc->excludedSubtrees) return nullptr;
  bool ok;
  if (IsIpAddress(host)) {
    const std::string mask =
        IsIpv6(host) ? "/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "/255.255.255.255";
    // An empty DNS subtree holds every name.
    ok = AddSubtree(nc->permittedSubtrees, IpName(host + mask, true)) &&
         AddSubtree(nc->excludedSubtrees, DnsName(""));
  } else {
    // A DNS subtree holds the name and every name below it; the leading dot excludes exactly
    // those below.
    ok = AddSubtree(nc->permittedSubtrees, DnsName(host)) &&
         AddSubtree(nc->excludedSubtrees, DnsName("." + host)) &&
         AddSubtree(nc->excludedSubtrees, IpName("0.0.0.0/0.0.0.0", true)) &&
         AddSubtree(nc->excludedSubtrees, IpName("::/::", true));
  }
  return ok ? std::move(nc) : nullptr;
}

// DER of the constraints, encoded the same way X509_add1_ext_i2d encodes the extension's value;
// empty when encoding fails. AuthorityFits compares the stored extension with this byte for byte.
std::string ConstraintsDer(const NAME_CONSTRAINTS* nc) {
  unsigned char* der = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(nc), &der,
                                   ASN1_ITEM_rptr(NAME_CONSTRAINTS));
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Builds an extension from OpenSSL's configuration text (such as "critical,CA:TRUE"). The context
// names the issuer and the subject, which "hash" and "keyid:always" need to find the keys.
bool AddConfExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate with a random serial, the validity from now, the subject and the public key.
TX509Ptr NewCertificate(EVP_PKEY* key, const std::string& organisation,
                        const std::string& commonName, time_t now, int days) {
  TX509Ptr certificate(X509_new());
  if (!certificate || !X509_set_version(certificate.get(), X509_VERSION_3)) return nullptr;
  // At most 127 random bits: a non-negative value within the 20-octet limit for serial numbers.
  BIGNUM* serial = BN_new();
  const bool serialSet = serial && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
                         BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
  BN_free(serial);
  if (!serialSet) return nullptr;
  // Validity runs from an hour before now to days after now, both measured from the given now
  // rather than from the clock.
  if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -kBackdateSeconds, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, &now) ||
      !X509_set_pubkey(certificate.get(), key))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // An empty value adds no entry, so the leaf, which passes an empty common name, gets only an
  // organisation.
  auto add = [&](const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  if (!add("O", organisation) || !add("CN", commonName)) return nullptr;
  return certificate;
}

TX509Ptr MakeAuthority(EVP_PKEY* key, const std::string& host, time_t now) {
  // The authority is self-issued: its issuer is its own subject and it is signed with its own key.
  // pathlen:0 lets it sign only leaves, and the name constraints are added as critical (the
  // argument 1), which AuthorityFits requires.
  TX509Ptr ca = NewCertificate(key, "Velmara", "Velmara local authority for " + host, now,
                               kLocalAuthorityDays);
  if (!ca || !X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()))) return nullptr;
  TConstraintsPtr nc = HostConstraints(host);
  if (!nc ||
      !AddConfExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddConfExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddConfExtension(ca.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddConfExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_add1_ext_i2d(ca.get(), NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(ca.get(), key, EVP_sha256()) <= 0)
    return nullptr;
  return ca;
}

// Returns empty for a missing file, a symbolic link, another user's file, one that group or others
// may access, or one larger than kMaxLocalTlsFileBytes. Empty text fails Parse, and a new identity
// is made.
std::string ReadFileLimited(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  // Only a file of this user's own that nobody else may read holds the keys.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size <= kMaxLocalTlsFileBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A read that stops early keeps only the bytes read, so a truncated PEM then fails Parse.
    text.resize(done);
  }
  ::close(fd);
  return text;
}

// Writes text as folder/name through a temporary file of mode 0600 beside it, renamed over the
// old one once it is whole on disk.
bool WriteFileWhole(const std::string& folder, const std::string& name, const std::string& text,
                    std::string* why) {
  // The pid keeps temporary names apart between processes and the atomic counter keeps them apart
  // between threads; O_EXCL refuses a name that already exists.
  static std::atomic<unsigned> counter{0};
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const std::string temp = dir + "." + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(counter++) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why) *why = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  int error = 0;
  for (size_t done = 0; done < text.size() && !error;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 counts as EIO, so the loop cannot spin.
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points to a file whose bytes are not
  // yet on disk. On any error the temporary file is removed and the old file stays in place.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), (dir + name).c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    if (why) *why = "cannot write " + dir + name + ": " + std::strerror(error);
    return false;
  }
  return true;
}

// Only an EC key whose group is prime256v1, OpenSSL's name for P-256, passes.
bool IsP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

// A fresh P-256 key, or null on failure; every caller in this file checks the result before use.
TKeyPtr NewLocalKey() {
  return TKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

TX509Ptr SignLocalLeaf(X509* authority, EVP_PKEY* authorityKey, EVP_PKEY* leafKey,
                       const std::string& host, time_t now, int days) {
  // No common name: the name lives in the subject alternative name alone, where every verifier
  // looks and the authority's constraints apply.
  TX509Ptr leaf = NewCertificate(leafKey, "Velmara local site", "", now, days);
  // The issuer name is copied from the authority's subject, so the chain links by name.
  if (!leaf || !X509_set_issuer_name(leaf.get(), X509_get_subject_name(authority))) return nullptr;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = IsIpAddress(host) ? IpName(host, false) : DnsName(host);
  // names owns name only once it has been pushed; otherwise name is freed here. names itself is
  // freed below whether or not the extension was added, since the extension holds its own
  // encoding.
  const bool named = names && name && sk_GENERAL_NAME_push(names, name) > 0;
  if (!named) GENERAL_NAME_free(name);
  const bool ok =
      named &&
      X509_add1_ext_i2d(leaf.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1 &&
      AddConfExtension(leaf.get(), authority, NID_basic_constraints, "critical,CA:FALSE") &&
      AddConfExtension(leaf.get(), authority, NID_key_usage, "critical,digitalSignature") &&
      AddConfExtension(leaf.get(), authority, NID_ext_key_usage, "serverAuth") &&
      AddConfExtension(leaf.get(), authority, NID_authority_key_identifier, "keyid:always") &&
      X509_sign(leaf.get(), authorityKey, EVP_sha256()) > 0;
  GENERAL_NAMES_free(names);
  return ok ? std::move(leaf) : nullptr;
}

// Verifies the leaf against a store holding only the authority, at time at, for the server
// purpose, and against host as an IP address or a DNS name. Returns X509_V_OK or an error code,
// and never OK on failure: an unset error becomes X509_V_ERR_UNSPECIFIED.
int VerifyLocalLeaf(X509* authority, X509* leaf, const std::string& host, time_t at) {
  TX509StorePtr store(X509_STORE_new());
  TX509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_add_cert(store.get(), authority) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1)
    return X509_V_ERR_UNSPECIFIED;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // The check runs at time at rather than at the clock's time; LeafFits passes a time
  // kLocalRenewDays ahead.
  X509_VERIFY_PARAM_set_time(param, at);
  const bool named = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  if (!named || X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1)
    return X509_V_ERR_UNSPECIFIED;
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  const int error = X509_STORE_CTX_get_error(context.get());
  return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

// Reads the four PEM blocks from one BIO in Pem's order, each read continuing where the last one
// stopped; a missing block leaves its member null. The errors of failed reads are cleared from
// OpenSSL's queue. Success needs all four parts, two P-256 keys, and each certificate matching its
// key.
bool TLocalIdentity::Parse(const std::string& pem) {
  TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  fAuthority.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  fAuthorityKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  fLeaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  fLeafKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return fAuthority && fAuthorityKey && fLeaf && fLeafKey && IsP256(fAuthorityKey.get()) &&
         IsP256(fLeafKey.get()) && X509_check_private_key(fAuthority.get(), fAuthorityKey.get()) &&
         X509_check_private_key(fLeaf.get(), fLeafKey.get());
}

bool TLocalIdentity::AuthorityFits(time_t now) const {
  X509* ca = fAuthority.get();
  if (!ca || X509_verify(ca, fAuthorityKey.get()) != 1 || X509_check_issued(ca, ca) != X509_V_OK)
    return false;
  // An authority whose notAfter falls within kLocalRenewDays of now no longer fits, so it is
  // remade before it lapses; its notBefore must already be past.
  time_t renewAt = now + static_cast<time_t>(kLocalRenewDays) * kSecondsPerDay;
  if (X509_cmp_time(X509_get0_notBefore(ca), &now) >= 0 ||
      X509_cmp_time(X509_get0_notAfter(ca), &renewAt) <= 0)
    return false;
  int critical = 0;
  // A search from -1 finds the first constraints extension; the later search from at must find
  // none, so a second one is refused.
  const int at = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
  if (at < 0) return false;
  X509_EXTENSION* extension = X509_get_ext(ca, at);
  critical = X509_EXTENSION_get_critical(extension);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  TConstraintsPtr expected = HostConstraints(fHost);
  // The constraints must be exactly those of this host: a file made for another host, or one
  // whose authority may speak for more, is not ours.
  return critical && expected && X509_get_ext_by_NID(ca, NID_name_constraints, at) < 0 &&
         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data))) ==
             ConstraintsDer(expected.get());
}

bool TLocalIdentity::LeafFits(time_t now) const {
  // Verifying at renewAt checks the chain, the host and the purpose, and that the leaf is still
  // valid kLocalRenewDays ahead; its notBefore must already be past now.
  const time_t renewAt = now + static_cast<time_t>(kLocalRenewDays) * kSecondsPerDay;
  return X509_cmp_time(X509_get0_notBefore(fLeaf.get()), &now) < 0 &&
         VerifyLocalLeaf(fAuthority.get(), fLeaf.get(), fHost, renewAt) == X509_V_OK;
}

// Keys are written with no cipher or passphrase, in the order Parse reads them back.
std::string TLocalIdentity::Pem() const {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), fAuthority.get()) ||
      !PEM_write_bio_PrivateKey(bio.get(), fAuthorityKey.get(), nullptr, nullptr, 0, nullptr,
                                nullptr) ||
      !PEM_write_bio_X509(bio.get(), fLeaf.get()) ||
      !PEM_write_bio_PrivateKey(bio.get(), fLeafKey.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::unique_ptr<TLocalIdentity> TLocalIdentity::LoadOrMake(const std::string& folder,
                                                           const std::string& host,
                                                           std::string* why) {
  std::unique_ptr<TLocalIdentity> identity(new TLocalIdentity);
  // fHost is set before Parse and AuthorityFits, which compares the authority's constraints with
  // those built for this host.
  identity->fHost = host;
  if (host.empty()) {
    if (why) *why = "no site host";
    return nullptr;
  }
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const time_t now = ::time(nullptr);
  // A file that cannot be read yields empty text, so Parse fails and a new identity is made.
  const bool parsed = identity->Parse(ReadFileLimited(dir + kLocalTlsFileName));
  if (parsed && identity->AuthorityFits(now)) {
    if (identity->LeafFits(now)) return identity;
    // The fitting authority and its key are kept; only a new leaf key and leaf are made below.
    identity->fOrigin = TOrigin::LeafRemade;
  } else {
    // A new authority key and authority are made here; the leaf is made after this branch in both
    // cases.
    identity->fOrigin = TOrigin::Made;
    identity->fAuthorityKey = NewLocalKey();
    identity->fAuthority =
        identity->fAuthorityKey ? MakeAuthority(identity->fAuthorityKey.get(), host, now) : nullptr;
  }
  identity->fLeafKey = NewLocalKey();
  if (identity->fAuthority && identity->fLeafKey)
    identity->fLeaf = SignLocalLeaf(identity->fAuthority.get(), identity->fAuthorityKey.get(),
                                    identity->fLeafKey.get(), host, now, kLocalLeafDays);
  // The new leaf is verified at once, so a certificate that would fail its own check is never
  // written.
  if (!identity->fLeaf || !identity->LeafFits(now)) {
    if (why) *why = "cannot make a certificate for " + host + ": " + TakeOpenSslError();
    return nullptr;
  }
  const std::string pem = identity->Pem();
  if (pem.empty()) {
    if (why) *why = "cannot write the keys: " + TakeOpenSslError();
    return nullptr;
  }
  // The identity is returned only once the file has been replaced whole; on failure why holds the
  // reason.
  if (!WriteFileWhole(dir, kLocalTlsFileName, pem, why)) return nullptr;
  return identity;
}

}  // namespace velm
