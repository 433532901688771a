// Importance-matrix statistics: per weight name, the sums of squared
// activations of each input column, gathered while graphs compute. Loading
// reads them as importance values when it quantises weights; they can be
// saved to and merged from an importance-matrix file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ggml_tensor;

struct IMatrixStats {
    std::vector<float> sums;     // per input column (per expert and column): sum of squared activations
    std::vector<int32_t> counts; // per position of sums: activations added
    int32_t calls = 0;           // evaluations that contributed
};

class IMatrixCollector {
public:
    // The back-end evaluation callback: asked per node whether to observe it
    // (matrix products of model weights), then called with its result. An
    // observation that cannot be recorded (inconsistent size, non-finite sum,
    // expert ids out of range) is logged, stops collection for that weight and
    // answers false, which stops the computation with an error.
    bool collect_imatrix(ggml_tensor* node, bool ask, void* user_data);
    // Merges a saved file into the statistics; false (logged) for a bad file.
    bool load_imatrix(const char* path);
    // Writes the complete entries; a call count above 0 is appended to the path.
    void save_imatrix(std::string path, int32_t call_count) const;

    std::unordered_map<std::string, IMatrixStats> stats;
    std::mutex lock; // taken while statistics change or are read from another thread
    int32_t last_call = 0;
    std::vector<float> activation_copy;
    std::vector<uint8_t> ids_copy;
    // Weights whose collection stopped after a failed observation.
    std::unordered_set<std::string> stopped;
};

// The process-wide collector.
IMatrixCollector& get_imatrix_collector();
