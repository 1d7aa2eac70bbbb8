// libcurl, loaded on first use. Linking libcurl directly maps it and its
// whole TLS and directory-service stack (GnuTLS, Kerberos, LDAP, ...) into
// every darv process and runs their initialisers, which costs the daemon a
// few megabytes of resident memory even when it never makes an HTTP request.
// These definitions stand in for the few libcurl entry points the program
// uses and forward to the real library, opened the first time one is called.
// When libcurl cannot be loaded, handles cannot be made and every request
// fails with an error.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
};

const Api* Load() {
  static Api api;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    bool all = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      all = all && fn != nullptr;
    };
    sym(api.global_init, "curl_global_init");
    sym(api.easy_init, "curl_easy_init");
    sym(api.easy_setopt, "curl_easy_setopt");
    sym(api.easy_perform, "curl_easy_perform");
    sym(api.easy_getinfo, "curl_easy_getinfo");
    sym(api.easy_cleanup, "curl_easy_cleanup");
    sym(api.easy_strerror, "curl_easy_strerror");
    sym(api.slist_append, "curl_slist_append");
    sym(api.slist_free_all, "curl_slist_free_all");
    sym(api.url, "curl_url");
    sym(api.url_set, "curl_url_set");
    sym(api.url_get, "curl_url_get");
    sym(api.free, "curl_free");
    sym(api.url_cleanup, "curl_url_cleanup");
    sym(api.url_strerror, "curl_url_strerror");
    ok = all;
  });
  return ok ? &api : nullptr;
}

// The one variadic argument of setopt and getinfo is a long, a curl_off_t,
// or a pointer: all passed the same way, in one integer register or stack
// slot, on the 64-bit ABIs this program builds for.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* a = Load();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api* a = Load();
  return a ? a->easy_init() : nullptr;
}

// libcurl's signatures put an enum right before the "...", and clang flags
// va_start after a parameter whose type undergoes promotion. The signatures
// are libcurl's and cannot change; these enums have int size, and va_start
// only needs where the named arguments end, which is the same as for an int.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Load()->easy_setopt(h, option, arg);
}

CURLcode curl_easy_perform(CURL* h) { return Load()->easy_perform(h); }

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Load()->easy_getinfo(h, info, arg);
}

#ifdef __clang__
#pragma clang diagnostic pop
#endif

void curl_easy_cleanup(CURL* h) {
  if (const Api* a = Load()) a->easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* a = Load();
  return a ? a->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Api* a = Load();
  return a ? a->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* a = Load()) a->slist_free_all(list);
}

CURLU* curl_url() {
  const Api* a = Load();
  return a ? a->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return Load()->url_set(u, part, content, flags);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return Load()->url_get(u, part, out, flags);
}

void curl_free(void* p) {
  if (const Api* a = Load()) a->free(p);
}

void curl_url_cleanup(CURLU* u) {
  if (const Api* a = Load()) a->url_cleanup(u);
}

const char* curl_url_strerror(CURLUcode code) {
  const Api* a = Load();
  return a ? a->url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
