// The portable form of the dense standardization (standardize.h).
#define TARNFIT_R_FORM portable
#include "standardize_forms.h"
