// The dense standardization built for AVX2 (standardize.h), where configure
// found the compiler flags for it; chosen at run time on CPUs that have AVX2.
#define TARNFIT_R_FORM avx2
#include "standardize_forms.h"
