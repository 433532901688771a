// Importance-matrix statistics: per weight name, the sums of squared
// activations of each input column, gathered while graphs compute. Loading
// reads them as importance values when it quantises weights.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct IMatrixStats {
    std::vector<float> sums;     // per input column: sum of squared activations
    std::vector<int32_t> counts; // per position of sums: activations added
    int32_t calls = 0;           // evaluations that contributed
};

class IMatrixCollector {
public:
    std::unordered_map<std::string, IMatrixStats> stats;
    std::mutex lock; // taken while statistics change or are read from another thread
    int32_t last_call = 0;
    std::vector<float> activation_copy;
    std::vector<uint8_t> ids_copy;
};

// The process-wide collector.
IMatrixCollector& get_imatrix_collector();
