// The installation's TLS identity: made once with keys only the user may read, reused, remade
// when it no longer fits, and unable to speak for any name but the site host's, as OpenSSL's
// own verification judges it.
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/TestFolder.h"
#include "tls/LocalIdentity.h"

using namespace velm;

namespace {

const std::string kHost = "velmara.example";

std::string FilePath(const test::TTestProgramFolder& folder) {
  return folder.Path(kLocalTlsFileName);
}

// lstat rather than stat, so a symbolic link reports its own mode and S_ISREG fails for it; a
// missing path gives 0, which fails every mode check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// i2d_X509 allocates the buffer when *der is null; certificates are compared by these DER bytes,
// and a failed encoding gives an empty string.
std::string DerOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

// EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
// value; callers ASSERT on the pointer.
std::unique_ptr<TLocalIdentity> Make(const test::TTestProgramFolder& folder,
                                     const std::string& host = kHost) {
  std::string why;
  auto identity = TLocalIdentity::LoadOrMake(folder.Dir(), host, &why);
  EXPECT_TRUE(identity) << why;
  return identity;
}

// Writes the four blocks as the identity's file does, with a leaf of our choosing.
void WriteIdentityFile(const std::string& path, const TLocalIdentity& identity, X509* leaf) {
  // ASSERT_TRUE in a void function returns early on failure. The file is set to 0600 afterwards so
  // the mode check cannot be what makes LoadOrMake reject it; only the leaf differs.
  BIO* bio = BIO_new_file(path.c_str(), "w");
  ASSERT_TRUE(bio);
  PEM_write_bio_X509(bio, identity.Authority());
  PEM_write_bio_PrivateKey(bio, identity.AuthorityKey(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, leaf);
  PEM_write_bio_PrivateKey(bio, identity.LeafKey(), nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  chmod(path.c_str(), 0600);
}

}  // namespace

TEST(LocalIdentity, FirstStartMakesP256KeysOnlyTheUserMayReadAndLaterStartsReuseThem) {
  test::TTestProgramFolder folder;
  auto first = Make(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Origin(), TLocalIdentity::TOrigin::Made);
  // Masking with 07777 drops the file type bits, leaving the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(ModeOf(FilePath(folder)) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(ModeOf(FilePath(folder))));
  // Nothing half-written is left beside it.
  int entries = 0;
  // Only names starting with a dot are counted.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Dir()))
    entries += entry.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(entries, 0);
  // Both keys must be EC keys of 256 bits, that is P-256.
  for (EVP_PKEY* key : {first->AuthorityKey(), first->LeafKey()}) {
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  }
  EXPECT_EQ(VerifyLocalLeaf(first->Authority(), first->Leaf(), kHost, time(nullptr)), X509_V_OK);

  // A second call on the same folder must load, and equal DER bytes show the very same
  // certificates came back.
  auto again = Make(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Origin(), TLocalIdentity::TOrigin::Loaded);
  EXPECT_EQ(DerOf(again->Leaf()), DerOf(first->Leaf()));
  EXPECT_EQ(DerOf(again->Authority()), DerOf(first->Authority()));
}

TEST(LocalIdentity, TheLocalAuthorityCannotSpeakForAnyOtherName) {
  struct TCase {
    std::string siteHost, otherName;
    int expected;
  } cases[] = {
      {kHost, "other.example", X509_V_ERR_PERMITTED_VIOLATION},
      {kHost, "velmara.example.other.example", X509_V_ERR_PERMITTED_VIOLATION},
      {kHost, "evilvelmara.example", X509_V_ERR_PERMITTED_VIOLATION},
      {kHost, "www.velmara.example", X509_V_ERR_EXCLUDED_VIOLATION},
      {kHost, "192.0.2.7", X509_V_ERR_EXCLUDED_VIOLATION},
      {kHost, "2001:db8::7", X509_V_ERR_EXCLUDED_VIOLATION},
      {"127.0.0.1", "127.0.0.2", X509_V_ERR_PERMITTED_VIOLATION},
      {"127.0.0.1", "::1", X509_V_ERR_PERMITTED_VIOLATION},
      {"127.0.0.1", "localhost", X509_V_ERR_EXCLUDED_VIOLATION},
      {"::1", "::2", X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.siteHost + " / " + c.otherName);
    // A fresh folder per case, so each site host gets an authority of its own.
    test::TTestProgramFolder folder;
    auto identity = Make(folder, c.siteHost);
    ASSERT_TRUE(identity);
    const time_t now = time(nullptr);
    EXPECT_EQ(VerifyLocalLeaf(identity->Authority(), identity->Leaf(), c.siteHost, now), X509_V_OK);
    // The installation's own keys sign a certificate for the other name...
    TX509Ptr forged = SignLocalLeaf(identity->Authority(), identity->AuthorityKey(),
                                    identity->LeafKey(), c.otherName, now, 30);
    // Signing must succeed; only verification may refuse the forged name.
    ASSERT_TRUE(forged);
    // ...which verification refuses, for the very name it was made for.
    EXPECT_EQ(VerifyLocalLeaf(identity->Authority(), forged.get(), c.otherName, now), c.expected);
    // And the site's own certificate does not pass for the other name either.
    EXPECT_NE(VerifyLocalLeaf(identity->Authority(), identity->Leaf(), c.otherName, now),
              X509_V_OK);
  }
}

// Each case spoils the file after a first Make and then makes again with c.host. Made means a new
// authority and leaf; LeafRemade means the authority is kept and only a new leaf is signed.
TEST(LocalIdentity, AFileThatNoLongerFitsIsMadeAnew) {
  using TSpoil = std::function<void(const std::string& path, const TLocalIdentity& identity)>;
  struct TCase {
    const char* what;
    TSpoil spoil;
    std::string host;
    TLocalIdentity::TOrigin expected;
  } cases[] = {
      {"the site host changed", [](const std::string&, const TLocalIdentity&) {}, "other.example",
       TLocalIdentity::TOrigin::Made},
      {"cut short",
       [](const std::string& path, const TLocalIdentity&) {
         // Halving the size cuts the PEM text mid-block, so parsing fails.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       kHost, TLocalIdentity::TOrigin::Made},
      {"not PEM",
       [](const std::string& path, const TLocalIdentity&) {
         std::ofstream(path, std::ios::trunc) << "garbage";
       },
       kHost, TLocalIdentity::TOrigin::Made},
      {"others may read it",
       [](const std::string& path, const TLocalIdentity&) { chmod(path.c_str(), 0644); }, kHost,
       TLocalIdentity::TOrigin::Made},
      {"a symbolic link in its place",
       [](const std::string& path, const TLocalIdentity&) {
         // The renamed file keeps valid contents, so only the link itself is at fault; the S_ISREG
         // check afterwards shows a regular file replaced it.
         std::filesystem::rename(path, path + ".elsewhere");
         std::filesystem::create_symlink(path + ".elsewhere", path);
       },
       kHost, TLocalIdentity::TOrigin::Made},
      {"the leaf ends within the renewal margin",
       [](const std::string& path, const TLocalIdentity& identity) {
         // Signed with the right keys and for the right host, but lasting one day less than
         // kLocalRenewDays, so loading finds it inside the margin and keeps the authority.
         TX509Ptr shortLived =
             SignLocalLeaf(identity.Authority(), identity.AuthorityKey(), identity.LeafKey(),
                           identity.Host(), time(nullptr), kLocalRenewDays - 1);
         WriteIdentityFile(path, identity, shortLived.get());
       },
       kHost, TLocalIdentity::TOrigin::LeafRemade},
      {"the leaf is not the authority's",
       [](const std::string& path, const TLocalIdentity& identity) {
         // The leaf carries the authority's issuer but is signed by a stranger key, so it does not
         // verify against the authority, which itself stays intact.
         TKeyPtr strangerKey = NewLocalKey();
         TX509Ptr stranger = SignLocalLeaf(identity.Authority(), strangerKey.get(),
                                           identity.LeafKey(), identity.Host(), time(nullptr), 90);
         WriteIdentityFile(path, identity, stranger.get());
       },
       kHost, TLocalIdentity::TOrigin::LeafRemade},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTestProgramFolder folder;
    auto before = Make(folder);
    ASSERT_TRUE(before);
    c.spoil(FilePath(folder), *before);
    // c.host differs from the first host only in the first case, where the changed host makes the
    // whole identity anew.
    auto after = Make(folder, c.host);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Origin(), c.expected);
    EXPECT_EQ(VerifyLocalLeaf(after->Authority(), after->Leaf(), c.host, time(nullptr)), X509_V_OK);
    EXPECT_EQ(ModeOf(FilePath(folder)) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(ModeOf(FilePath(folder))));
    // The leaf changes in every case, the LeafRemade ones included.
    EXPECT_NE(DerOf(after->Leaf()), DerOf(before->Leaf()));
    if (c.expected == TLocalIdentity::TOrigin::LeafRemade)
      EXPECT_EQ(DerOf(after->Authority()), DerOf(before->Authority()));
    else
      EXPECT_NE(DerOf(after->Authority()), DerOf(before->Authority()));
    // The next start takes what this one wrote.
    auto next = Make(folder, c.host);
    ASSERT_TRUE(next);
    // Loaded here shows that the rewritten file passes the same checks that rejected the spoiled
    // one.
    EXPECT_EQ(next->Origin(), TLocalIdentity::TOrigin::Loaded);
  }
}
