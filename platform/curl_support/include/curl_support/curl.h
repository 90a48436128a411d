// What every libcurl user of the process shares: the one global
// initialisation, and owning handles for easy handles and header lists.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace curl_support {

// curl_global_init is not thread-safe on every build: every user goes
// through here before its first handle, and only the first call runs it.
inline void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// A new easy handle, after the global initialisation; null when libcurl
// cannot make one.
inline EasyHandle NewEasyHandle() {
  EnsureGlobalInit();
  return EasyHandle(curl_easy_init());
}

// Appends one header line to `list`. False, with `list` as it was, when
// libcurl cannot: a request must then not go out without that header.
inline bool AppendHeader(HeaderList& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

}  // namespace curl_support
