#include "internal/handler/mqtt/tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include "absl/strings/str_cat.h"
#include "internal/handler/mqtt/transport_text.h"

namespace gateway::broker {
namespace {

// Certificates and keys are a few KiB; anything this large is not one.
constexpr off_t kMaxPemFileBytes = off_t{1} << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// Holds a file's bytes and wipes them when done (the key's among them).
class FileBytes {
 public:
  ~FileBytes() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::string& bytes() { return bytes_; }
  UniqueBio Bio() const { return UniqueBio(BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size()))); }

 private:
  std::string bytes_;
};

std::string ErrnoText(int err) {
  return SystemErrorText(boost::system::error_code(err, boost::system::system_category()));
}

absl::Status FileError(const char* key, const std::string& path, std::string_view reason) {
  return absl::InvalidArgumentError(
      absl::StrCat("tls: ", key, " ", path, ": ", absl::string_view(reason.data(), reason.size())));
}

// Reads `path` whole. A secret file must not be readable by group or
// others: a key others can read is a key others have. Opened without
// blocking, so that a FIFO (whose open waits for a writer) is turned away
// at once; reads of a regular file do not heed the flag.
absl::Status ReadPemFile(const char* key, const std::string& path, bool secret, FileBytes* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileError(key, path, absl::StrCat("open: ", ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileError(key, path, absl::StrCat("stat: ", ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return FileError(key, path, "not a regular file");
  if (secret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) return FileError(key, path, "readable by others");
  if (st.st_size > kMaxPemFileBytes) return FileError(key, path, "larger than 1 MiB");
  std::string& bytes = out->bytes();
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError(key, path, absl::StrCat("read: ", ErrnoText(errno)));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return absl::OkStatus();
}

absl::StatusOr<std::vector<UniqueX509>> ReadCertificates(const char* key, const std::string& path) {
  FileBytes file;
  if (absl::Status read = ReadPemFile(key, path, false, &file); !read.ok()) return read;
  UniqueBio bio = file.Bio();
  std::vector<UniqueX509> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();  // the end of the input reads as an error
  if (certs.empty()) return FileError(key, path, "no PEM certificate in it");
  return certs;
}

int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

absl::StatusOr<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsFiles& files) {
  if (files.cert_file.empty() != files.key_file.empty()) {
    return absl::InvalidArgumentError(files.cert_file.empty()
                                          ? "tls: mqtt_key_file given without mqtt_cert_file"
                                          : "tls: mqtt_cert_file given without mqtt_key_file");
  }
  std::shared_ptr<TlsContext> tls;
  try {
    tls = std::make_shared<TlsContext>(boost::asio::ssl::context(boost::asio::ssl::context::tls_client));
  } catch (const std::exception&) {
    ERR_clear_error();
    return absl::InternalError("tls: cannot make an OpenSSL context");
  }
  SSL_CTX* ctx = tls->context().native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (files.ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();  // a missing default directory is no error here
  } else {
    absl::StatusOr<std::vector<UniqueX509>> roots = ReadCertificates("mqtt_ca_file", files.ca_file);
    if (!roots.ok()) return roots.status();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const UniqueX509& root : *roots) X509_STORE_add_cert(store, root.get());
    ERR_clear_error();  // a root given twice
  }

  if (!files.cert_file.empty()) {
    absl::StatusOr<std::vector<UniqueX509>> chain = ReadCertificates("mqtt_cert_file", files.cert_file);
    if (!chain.ok()) return chain.status();
    if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) {
      ERR_clear_error();
      return FileError("mqtt_cert_file", files.cert_file, "certificate not usable");
    }
    for (size_t i = 1; i < chain->size(); ++i) SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get());

    FileBytes key_file;
    if (absl::Status read = ReadPemFile("mqtt_key_file", files.key_file, true, &key_file); !read.ok()) {
      return read;
    }
    UniqueBio bio = key_file.Bio();
    UniqueKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (key == nullptr) {
      ERR_clear_error();
      return FileError("mqtt_key_file", files.key_file, "no unencrypted PEM private key in it");
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return FileError("mqtt_key_file", files.key_file,
                       absl::StrCat("does not match mqtt_cert_file ", files.cert_file));
    }
  }
  return tls;
}

std::string TlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  if (ec.category() != boost::asio::error::get_ssl_category()) return "";
  const unsigned long e = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  std::string text;
  if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr &&
      SSL_get_verify_result(ssl) != X509_V_OK) {
    text = absl::StrCat("tls: certificate verify failed: ",
                        X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  } else if (const char* reason = ERR_reason_error_string(e)) {
    text = absl::StrCat("tls: ", reason);
  } else {
    text = absl::StrCat("tls: error ", ERR_GET_LIB(e), ":", ERR_GET_REASON(e));
  }
  ERR_clear_error();
  return text;
}

}  // namespace gateway::broker
