// sqlite_crypt over OpenSSL's EVP digests.
#include "db/crypt.h"

#include <openssl/evp.h>

#include <memory>

namespace db {
namespace {

// The digest belongs to OpenSSL and is not freed here; the salt is owned. One object serves a
// registration until destroyCryptFunction deletes it.
struct CryptFunction {
  const EVP_MD* digest;
  std::string salt;
};

const EVP_MD* evpDigest(DigestKind kind) {
  switch (kind) {
    case DigestKind::sha1:
      return EVP_sha1();
    case DigestKind::sha256:
      return EVP_sha256();
    case DigestKind::sha384:
      return EVP_sha384();
    case DigestKind::sha512:
      break;
  }
  return EVP_sha512();
}

void sqliteCrypt(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* function = static_cast<const CryptFunction*>(sqlite3_user_data(context));
  // The blob is asked for before its size, because the request may convert the value and change
  // its byte count. SQL NULL gives a null pointer and 0 bytes, which leaves the salt alone to be
  // digested.
  const void* data = sqlite3_value_blob(argv[0]);
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The two updates digest one joined byte sequence: "a" with salt "bc" gives the digest of "abc".
  // A step that fails stops the chain.
  const bool done = md && EVP_DigestInit_ex(md.get(), function->digest, nullptr) == 1 &&
                    EVP_DigestUpdate(md.get(), data, size) == 1 &&
                    EVP_DigestUpdate(md.get(), function->salt.data(), function->salt.size()) == 1 &&
                    EVP_DigestFinal_ex(md.get(), digest, &length) == 1;
  if (!done) {
    sqlite3_result_error(context, "sqlite_crypt: digest failed", -1);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since digest lives on this call's stack.
  sqlite3_result_blob(context, digest, static_cast<int>(length), SQLITE_TRANSIENT);
}

void destroyCryptFunction(void* function) { delete static_cast<CryptFunction*>(function); }

}  // namespace

platform::MaybeError registerSqliteCrypt(sqlite3* db, DigestKind kind, std::string salt) {
  // SQLite takes ownership of the function's data, also when the registration fails.
  auto* function = new CryptFunction{evpDigest(kind), std::move(salt)};
  const int rc =
      sqlite3_create_function_v2(db, "sqlite_crypt", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 function, sqliteCrypt, nullptr, nullptr, destroyCryptFunction);
  if (rc != SQLITE_OK) return platform::Error(sqlite3_errmsg(db));
  return {};
}

}  // namespace db
