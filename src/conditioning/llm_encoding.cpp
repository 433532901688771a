// The conditioning call of the LLM conditioner.
#include "conditioning/llm_conditioner.h"

#include "core/log.h"

VXCondition LLMEmbedder::get_learned_condition(int /*n_threads*/, const ConditionerParams& /*params*/) {
    LOG_ERROR("LLM prompt encoding failed");
    return {};
}
