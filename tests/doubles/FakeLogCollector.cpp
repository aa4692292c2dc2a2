#include "doubles/FakeLogCollector.h"
