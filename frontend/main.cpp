#include "frontend/services.h"
#include "platform/platform.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

int main(int, char**) {
  using namespace ovk;
  platform_init();
  secmem_set_flags(secmem_get_flags() | SECMEM_FLAG_SUSPEND_WARNING);
  log_set_name("ovk");
  cleanup_and_exit(0);
}
