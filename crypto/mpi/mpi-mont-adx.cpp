// The Montgomery engine with the x86-64 instructions mulx (BMI2) and
// adcx/adox (ADX); the exponentiation driver calls it only when the CPU
// reports both.
#if defined(__x86_64__)
#define MONT_USE_ADX 1
#else
#define MONT_USE_ADX 0
#endif
#define MONT_NAMESPACE mont_adx
#define MONT_ENGINE mont_engine_adx
#define MONT_NAME "bmi2/adx"
#include "crypto/mpi/mont-engine.h"
