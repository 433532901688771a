/*
 * Configures the shared LLM conditioner for a Gemma 2 encoder. The composer writes only the prompt
 * into the text and passes the long instruction along separately, as a piece to be counted, so a
 * change to its wording can shift the resulting length.
 */
#include "conditioning/pid/pid_llm_settings.h"

namespace Pid {

// 1057 characters
const char* const kInstruction =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";

namespace {

bool compose_pid(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << " " << in.prompt;
    // Read after the text is written, so the range spans all of it, the leading space included: "a
    // cat" gives {0, 6}. The unit is bytes, not characters.
    w.r.emphasis_range        = {0, static_cast<int>(w.r.text.size())};
    w.r.count_piece           = kInstruction;
    w.r.count_mode            = LLMPrompt::CountMode::tokenized;
    // Both values count from the end of the instruction's ids and are kept equal, so the limit and
    // the target meet at one length.
    w.r.max_length_past_count = 298;
    w.r.target_past_count     = 298;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::GEMMA2_2B);
    s.required_tokenizer_message =
        "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set the tokenizer context option";
    s.compose         = compose_pid;
    s.max_result_rows = 300;
    return s;
}

} // namespace Pid
