/* The public records' layout, checked by the C compiler as C callers see it. */
#include "api/ZirkApi.h"
#include "api/ZirkLayout.h"
