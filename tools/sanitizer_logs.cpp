// sanitizer_logs.cpp: preloaded by tools/sanitized after the ASan and UBSan runtimes.
// Both runtimes export __sanitizer_set_report_path, and the preloaded ASan one wins
// the lookup: UBSan's own start-up call sets ASan's path, and UBSan's reports stay on
// stderr, which a test that captures a child's output would swallow. Point UBSan's
// own copy at the log directory, so that its reports reach tools/sanitized.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

__attribute__((constructor)) static void point_ubsan_reports_at_the_logs() {
    const char *dir = std::getenv("BRINDLEX_SANITIZER_LOGS");
    if (dir == nullptr) return;
    void *ubsan = dlopen(UBSAN_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == nullptr) return;
    auto set = reinterpret_cast<void (*)(const char *)>(dlsym(ubsan, "__sanitizer_set_report_path"));
    if (set != nullptr) set((std::string(dir) + "/ubsan").c_str());
}
