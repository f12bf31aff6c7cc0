#include "frontend/ovk.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  ovk::platform_init();
  ovk::ovk_main(argc, argv);
}
