#include "runtime/imatrix.h"

namespace {
IMatrixCollector imatrix_collector;
}

IMatrixCollector& get_imatrix_collector() { return imatrix_collector; }
