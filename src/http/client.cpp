/*
 * Runs HTTP requests from many threads over one libcurl multi handle and escapes URL parts.
 * Client::Do builds a Transfer on its own stack, queues it under the mutex, wakes the worker and
 * sleeps on an eventfd. The worker in Impl::Run drives curl, whose callbacks fill the Transfer's
 * response and trace, and hands it back through Finish. A cancelled context takes the same way: Do
 * queues a cancel request and still waits for the worker to let go. Failures become errors that
 * start with the method and URL.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/file.h"
#include "core/thread_name.h"
#include "http/ca_bundle.h"

namespace talvo::http {
namespace {

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// curl_global_init has to come before other curl calls, and several threads may create clients at
// the same time, hence the once flag.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters (methods, header names).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    // strchr also finds the terminating NUL of its string, but a zero byte has already been
    // refused by the range test above.
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The length 3 is given explicitly because the literal would otherwise end at its NUL, and NUL
  // would not be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ASN1_TIME_to_tm yields UTC, so timegm is used rather than mktime, which would apply the local
// time zone. A missing or unreadable time gives Time{}.
Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return FromUnix(static_cast<int64_t>(timegm(&tm)));
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

PeerCertificate DescribeCertificate(X509* cert) {
  return PeerCertificate{NameText(X509_get_subject_name(cert)), FromASN1(X509_get0_notBefore(cert)),
                         FromASN1(X509_get0_notAfter(cert))};
}

// Fits curl's sentences into the middle of an error text: "Could not resolve host" becomes "could
// not resolve host", while "SSL connection" stays, because a second capital marks an abbreviation.
std::string Lowercase1(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Returns the first match, whatever the case of its name. The view points into `headers` and lasts
// no longer than they do.
std::optional<std::string_view> FindHeader(std::span<const HeaderField> headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  if (auto value = FindHeader(headers, name)) return std::string(*value);
  return std::nullopt;
}

std::string TLSVersionName(uint16_t version) {
  switch (version) {
    case 0x0301: return "TLS 1.0";
    case 0x0302: return "TLS 1.1";
    case 0x0303: return "TLS 1.2";
    case 0x0304: return "TLS 1.3";
    default: return fmt::format("unknown (0x{:04x})", version);
  }
}

// One request in flight. Owned by the calling thread inside Do(); the worker
// thread uses it from the moment it is queued until it is marked finished.
struct Transfer {
  // curl keeps the address of the Transfer and of its errbuf, so a Transfer must stay in place
  // from Prepare until its destructor.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  size_t max_body = 0;
  Response response;
  Trace* trace = nullptr;
  SteadyTime start;
  bool body_too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  UniqueFd done_fd;

  // Written by the worker before it marks the transfer finished.
  CURLcode result = CURLE_OK;
  long os_errno = 0;
  bool canceled = false;
  bool finished = false;  // guarded by Client::Impl::mu

  // curl does not copy the header list, so the easy handle that refers to it goes first. By then
  // the handle must be out of the multi handle, which Remove sees to before Finish.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

namespace {

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  // Tests before appending, so the stored body stays within the limit: with a limit of 10 bytes
  // and 8 stored, a piece of 4 aborts and none of it is kept. The flag lets TransportError tell
  // this abort from other write errors. A limit of 0 means no limit.
  if (t->max_body != 0 && t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

void CaptureTLS(Transfer* t) {
  const curl_tlssessioninfo* info = nullptr;
  // The SSL pointer is only valid while the transfer runs, i.e. inside a callback.
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  Trace* trace = t->trace;
  trace->tls = true;
  trace->tls_version = static_cast<uint16_t>(SSL_version(ssl));
  // Runs again for each response of a redirect chain, so the certificates of the previous host
  // must not pile up.
  trace->peer_certificates.clear();
  // On the client side the chain starts with the leaf; a resumed session may
  // have no chain, but still knows the leaf.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain != nullptr && sk_X509_num(chain) > 0) {
    // The chain and the leaf both remain property of the SSL object, so nothing is freed here;
    // DescribeCertificate copies what the trace keeps.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      trace->peer_certificates.push_back(DescribeCertificate(sk_X509_value(chain, i)));
    }
  } else if (X509* leaf = SSL_get0_peer_certificate(ssl); leaf != nullptr) {
    trace->peer_certificates.push_back(DescribeCertificate(leaf));
  }
}

// curl calls this once for each complete header line, line break included. A return value other
// than the line's length would abort the transfer, so lines that are passed over return n too.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx answer or a followed redirect).
    t->response.headers.clear();
    if (t->trace != nullptr) CaptureTLS(t);
    return n;
  }
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty()) {
    // A blank line ends a header block. After a redirect the later block overwrites the time,
    // which is measured from the start of the whole request.
    if (t->trace != nullptr) t->trace->time_to_headers = std::chrono::steady_clock::now() - t->start;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An obsolete folded continuation line.
    t->response.headers.back().second += " ";
    t->response.headers.back().second += trimmed;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // "Content-Type: text/html" is stored as "content-type" and "text/html". Repeated headers stay
  // separate entries in the order received.
  t->response.headers.emplace_back(AsciiLower(TrimBlanks(line.substr(0, colon))),
                                   std::string(TrimBlanks(line.substr(colon + 1))));
  return n;
}

// Adds the extra CAs to the roots curl has loaded, rather than replacing them. The store takes its
// own reference to each certificate, so Impl still owns and frees its own.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* userp) {
  auto* cas = static_cast<std::vector<X509*>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : *cas) X509_STORE_add_cert(store, cert);  // a duplicate is ignored
  return CURLE_OK;
}

// The caller takes ownership of the certificates and must X509_free each one; Impl does so in its
// destructor.
Result<std::vector<X509*>> LoadCertificates(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  // errno may be left at 0 by the library, and ENOENT then stands in so that the error still has a
  // cause.
  if (bio == nullptr) return Fail(PathError("open", path, errno != 0 ? errno : ENOENT));
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  if (certs.empty()) return Failf("no PEM certificate in {}", path);
  return certs;
}

}  // namespace

// State shared between the callers and the single worker thread. Once the worker runs, it alone
// drives the multi handle; callers touch it only through curl_multi_wakeup, which curl allows from
// other threads.
struct Client::Impl {
  ClientOptions options;
  std::vector<X509*> extra_cas;
  curl_slist* connect_to = nullptr;  // ClientOptions::connect_to
  CURLM* multi = nullptr;
  std::thread worker;

  std::mutex mu;
  std::vector<Transfer*> to_add;     // guarded by mu
  std::vector<Transfer*> to_cancel;  // guarded by mu; never holds a finished transfer
  bool stopping = false;             // guarded by mu

  std::set<Transfer*> active;  // worker thread only

  ~Impl() {
    // The worker must be joined before the multi handle it uses is cleaned up, and the
    // certificates and connect_to list go last because transfers refer to them. When New fails
    // early there is no worker to join.
    if (worker.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      worker.join();
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (X509* cert : extra_cas) X509_free(cert);
    curl_slist_free_all(connect_to);
  }

  // Hands `t` back to its caller. The wake-up is written under the lock:
  // the caller takes the lock after waking, so it can't free `t` (and its
  // descriptor) before this thread is done with it.
  void Finish(Transfer* t) {
    std::lock_guard lock(mu);
    t->finished = true;
    // A cancel request may have been queued after Run last emptied the list. Left there, it would
    // point to a Transfer that its caller has since destroyed.
    std::erase(to_cancel, t);
    uint64_t one = 1;
    ssize_t ignored = write(t->done_fd.Get(), &one, sizeof one);
    (void)ignored;
  }

  // Has to come before Finish, because the caller may clean up the easy handle as soon as it is
  // woken.
  void Remove(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t);
  }

  // Each round takes over the queued work, starts and cancels transfers, lets curl do what it can
  // without blocking, hands back what is done and then sleeps.
  void Run() {
    for (;;) {
      std::vector<Transfer*> adds;
      std::vector<Transfer*> cancels;
      bool stop;
      {
        // The lists are swapped out so that the curl calls below run without the lock; Finish
        // takes it again itself.
        std::lock_guard lock(mu);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
      }
      for (Transfer* t : adds) {
        if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
          // This transfer never becomes active, so curl will report nothing for it. The result and
          // message are filled in by hand for TransportError.
          t->result = CURLE_FAILED_INIT;
          std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(rc));
          Finish(t);
          continue;
        }
        active.insert(t);
      }
      // Additions come first so that a transfer queued and cancelled in the same round is found in
      // `active`. A pointer not found there is only compared, not followed: its Transfer may
      // already be gone after a failed addition.
      for (Transfer* t : cancels) {
        if (active.contains(t)) {
          Remove(t);
          t->canceled = true;
          Finish(t);
        }
      }
      // Tested after the additions, so that transfers queued just before the stop are also handed
      // back and their callers don't wait forever.
      if (stop) {
        // Callers must not be waiting any more; drop whatever is left.
        while (!active.empty()) {
          Transfer* t = *active.begin();
          Remove(t);
          t->canceled = true;
          Finish(t);
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        t->result = msg->data.result;
        // Everything curl knows about the transfer is read before Remove, which also invalidates
        // msg, and before Finish, after which `t` may no longer exist.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &t->os_errno);
        if (t->trace != nullptr) {
          long connects = 0;
          curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
          // Zero new connections means that the whole transfer, redirects included, ran over
          // connections already open. A failed transfer may also have opened none, so success is
          // required.
          t->trace->reused_connection = t->result == CURLE_OK && connects == 0;
        }
        Remove(t);
        Finish(t);
      }
      // Waits for socket activity, curl's own timers, or curl_multi_wakeup
      // from a caller; with nothing running there are no timers to serve.
      int timeout_ms = active.empty() ? INT_MAX : 1000;
      // A wake-up sent after the lists were swapped is not lost: curl remembers it, and this call
      // returns at once.
      curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
    }
  }

  // Builds the easy handle of `req` into `t`.
  Status Prepare(const Request& req, Transfer* t);
  Error TransportError(const Request& req, const Transfer& t) const;
};

// Checks the request before creating the handle. After a failure, whatever was already put into
// `t` is released by its destructor. `req` must outlive the transfer, because curl reads the body
// from it in place.
Status Client::Impl::Prepare(const Request& req, Transfer* t) {
  std::string_view url = req.url;
  std::string scheme = AsciiLower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return Failf("unsupported protocol scheme \"{}\"", url.find("://") == std::string_view::npos ? "" : scheme);
  }
  if (!IsToken(req.method)) return Failf("invalid method \"{}\"", req.method);
  bool has_content_type = false, has_accept = false, has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return Failf("invalid header field name \"{}\"", name);
    if (HasLineBreakOrNul(value)) return Failf("invalid header field value for \"{}\"", name);
    has_content_type |= EqualFold(name, "content-type");
    has_accept |= EqualFold(name, "accept");
    has_expect |= EqualFold(name, "expect");
    // curl takes "Name:" without a value as an order to drop that header; "Name;" is its form for
    // sending the header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // These three methods go through the body path even when the body is empty, so that a length of
  // 0 is announced.
  bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // Drop curl's own defaults so that only the caller's headers go out.
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (send_body && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Fail("curl_easy_init failed");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: from an https URL only https targets.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, IsHTTPS(req.url) ? "https" : "http,https");
  // With 0 redirects allowed, curl's default stays in force and a 3xx answer is returned to the
  // caller as it is.
  if (options.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  // Never a proxy, whatever http_proxy/https_proxy/all_proxy say.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string& bundle = SystemCABundle(); !bundle.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
  }
  if (connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  if (!extra_cas.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extra_cas);
  }
  if (options.timeout > Duration::zero()) {
    // Rounded up, because a timeout of 0.4 ms cut down to 0 would mean no timeout at all to curl.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));
  if (options.max_body_bytes != 0) {
    // Refuses a response as soon as its announced length exceeds the limit; OnBody counts the
    // bytes of those that announce none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // Tested before the body, so a body given with HEAD is not sent. NOBODY also tells curl not to
  // wait for a response body.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // With the size given, curl does not look for a terminating NUL, so the body may hold zero
    // bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // POSTFIELDS makes the request a POST; for other methods this replaces the name and keeps the
    // body handling.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

// Prefers the message in errbuf, which is more specific than the general text for the result code.
Error Client::Impl::TransportError(const Request& req, const Transfer& t) const {
  std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(t.result);
  Error cause = [&]() -> Error {
    // Comes before the switch because OnBody's abort arrives as CURLE_WRITE_ERROR, which would
    // otherwise end in the default case without naming the limit.
    if (t.body_too_large || t.result == CURLE_FILESIZE_EXCEEDED) {
      return Error(fmt::format("{} (limit {} bytes)", kErrBodyTooLarge.Message(), options.max_body_bytes),
                   kErrBodyTooLarge);
    }
    switch (t.result) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error(fmt::format("{} ({})", kErrTimeout.Message(), FormatDuration(options.timeout)), kErrTimeout);
      case CURLE_COULDNT_CONNECT:
        if (t.os_errno != 0) return Error::Wrap("connect", ErrnoError(static_cast<int>(t.os_errno)));
        return Error("connect: " + Lowercase1(detail));
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error("lookup: " + Lowercase1(detail));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return Error("tls: " + Lowercase1(detail));
      default:
        return Error(Lowercase1(detail));
    }
  }();
  return Error::Wrap(fmt::format("{} \"{}\"", req.method, req.url), cause);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the deletion by unique_ptr requires.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.extra_ca_file.empty()) {
    auto certs = LoadCertificates(impl->options.extra_ca_file);
    if (!certs) return Wrapped("load extra CA file", certs.error());
    impl->extra_cas = std::move(*certs);
  }
  for (const std::string& entry : impl->options.connect_to) {
    impl->connect_to = curl_slist_append(impl->connect_to, entry.c_str());
  }
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return Fail("curl_multi_init failed");
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(impl->options.max_idle, 0)));
  // curl takes 0 as no limit per host, so a negative setting means unlimited too.
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(impl->options.max_conns_per_host, 0)));
  // The worker holds a plain pointer. It stays valid when the unique_ptr moves into the Client,
  // and ~Impl joins the thread before the object goes. The thread starts last, when everything it
  // reads is in place.
  Impl* raw = impl.get();
  impl->worker = std::thread([raw] {
    NameThisThread("httpClient");
    raw->Run();
  });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Blocks until the transfer has ended. Once `t` is queued, no path may return before the worker
// has signalled done_fd, because the worker and curl hold pointers to this stack frame.
Result<Response> Client::Do(const Context& ctx, const Request& req, Trace* trace) {
  auto wrap = [&](const Error& cause) { return Wrapped(fmt::format("{} \"{}\"", req.method, req.url), cause); };
  if (auto err = ctx.Err()) return wrap(*err);
  Transfer t;
  t.max_body = impl_->options.max_body_bytes;
  t.trace = trace;
  if (trace != nullptr) *trace = Trace{};
  if (auto st = impl_->Prepare(req, &t); !st) return wrap(st.error());
  t.done_fd = UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (t.done_fd.Get() < 0) return wrap(ErrnoError(errno));
  t.start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl_->mu);
    impl_->to_add.push_back(&t);
  }
  curl_multi_wakeup(impl_->multi);

  pollfd fds[2] = {{t.done_fd.Get(), POLLIN, 0}, {ctx.EventFd(), POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Looked at before the context, so a transfer that finishes at the moment of cancellation
    // still delivers its result.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      {
        std::lock_guard lock(impl_->mu);
        // A finished transfer must not enter to_cancel, since Finish has already run and would not
        // take it out again.
        if (!t.finished) impl_->to_cancel.push_back(&t);
      }
      curl_multi_wakeup(impl_->multi);
      pollfd done = {t.done_fd.Get(), POLLIN, 0};
      // The cancel is only a request, so `t` stays in use until the worker answers. If the
      // transfer ended first, `canceled` stays false and the normal result is returned.
      while (poll(&done, 1, -1) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  {
    // Pairs with Finish(): everything the worker wrote to `t` is visible now.
    std::lock_guard lock(impl_->mu);
  }
  // The worker also cancels when the client is stopping; the context then may hold no error, and
  // kErrCanceled is used.
  if (t.canceled) return wrap(ctx.Err().value_or(kErrCanceled));
  if (t.result != CURLE_OK || t.body_too_large) return Fail(impl_->TransportError(req, t));
  return std::move(t.response);
}

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Two upper-case digits, high half first: the byte 0xE9 gives "%E9".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Form encoding for query keys and values, with a space as "+": "a b&c" becomes "a+b%26c". Works
// byte by byte, so a UTF-8 character turns into several escapes.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Escapes a single path segment: "/" is encoded so that it can't split the segment, and a space
// becomes "%20", not "+". "a/b c" gives "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Without the test for 0, strchr would match its string's terminator and let a NUL byte
    // through unescaped.
    if (IsUnreserved(c) || (c != 0 && std::strchr("$&+:=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit beyond the end counts as invalid, so "%4" at the end of the text is an error
      // rather than a read past it. "%2B" gives 2 * 16 + 11 = 43, a "+".
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Failf("invalid URL escape \"{}\"", s.substr(i, 3));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Sorts by the unescaped key so that the order of the parameters doesn't depend on the caller. The
// sort is stable, so equal keys keep their order: b=2, a=1, b=1 gives "a=1&b=2&b=1".
std::string EncodeQuery(std::vector<HeaderField> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace talvo::http
