// Noise levels of the GITS schedule: one descending sigma list per step
// count. Position k holds the list of k + 2 steps (k + 3 values, from
// 14.614641 down to 0.029167529); the values are absolute, whatever the model.
#pragma once

#include <vector>

// Lists for 2 to 20 steps. Constant after static initialisation.
extern const std::vector<std::vector<float>> gits_sigma_tables;
