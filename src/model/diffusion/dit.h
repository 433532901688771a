// Patch packing now lives with the shared network blocks.
#pragma once

#include "model/common/dit.h"
