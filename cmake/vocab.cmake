# The built-in tokenizer vocabularies: six texts prepared by scripts/setup.sh
# in ${VX_THIRD_PARTY_DIR}/vocab, embedded into the library by one assembler
# object (.incbin), so the texts need no compiler pass.

set(VX_VOCAB_DIR "${VX_THIRD_PARTY_DIR}/vocab")
set(VX_VOCAB_FILES
  clip_merges_utf8_c_str=clip_merges.txt
  qwen2_merges_utf8_c_str=qwen2_merges.txt
  mistral_merges_utf8_c_str=mistral_merges.txt
  mistral_vocab_json_utf8_c_str=mistral_vocab.json
  gemma_merges_utf8_c_str=gemma_merges.txt
  gemma_vocab_json_utf8_c_str=gemma_vocab.json)

enable_language(ASM)

set(VX_VOCAB_TEXTS "")
set(VX_VOCAB_PATHS "")
foreach(entry ${VX_VOCAB_FILES})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 symbol)
  list(GET parts 1 file)
  set(path "${VX_VOCAB_DIR}/${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "tokenizer vocabulary ${path} is missing: run scripts/setup.sh first")
  endif()
  # The digest names a local label: a changed text changes the assembler
  # source, so no compiler cache hands back the old object.
  file(SHA256 "${path}" digest)
  string(APPEND VX_VOCAB_TEXTS
    "\n    .globl VX_SYMBOL(${symbol})\n"
    "    .globl VX_SYMBOL(${symbol}_end)\n"
    "    .balign 16\n"
    "VX_SYMBOL(${symbol}):\n"
    "    .incbin \"${path}\"\n"
    "VX_SYMBOL(${symbol}_end):\n"
    "VX_LOCAL(${symbol}_${digest}):\n")
  list(APPEND VX_VOCAB_PATHS "${path}")
endforeach()

# The T5 and UMT5 unigram descriptions (published tokenizer.json files). The
# T5 one is prepared by scripts/setup.sh and must match its pin; a build may be
# given another file of the same form instead. The UMT5 one is embedded when
# the set-up could fetch it or the build is given it; without it the symbol
# pair is empty and the UMT5 tokenizer refuses to be built.
set(VX_T5_TOKENIZER_SHA256 "fe2ebbbbde2985be723e0ce18217853e4020c5e9d35bd07be2c27ab9d3ead57a")
set(VX_T5_TOKENIZER_JSON "" CACHE FILEPATH "tokenizer.json of the T5 unigram tokenizer to embed instead of the pinned one")
set(VX_UMT5_TOKENIZER_JSON "" CACHE FILEPATH "tokenizer.json of the UMT5 unigram tokenizer to embed")
foreach(entry t5_tokenizer_json_str=VX_T5_TOKENIZER_JSON=t5_tokenizer.json
              umt5_tokenizer_json_str=VX_UMT5_TOKENIZER_JSON=umt5_tokenizer.json)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 symbol)
  list(GET parts 1 option)
  list(GET parts 2 file)
  set(path "${${option}}")
  if(path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${option}: ${path} does not exist")
    endif()
  elseif(EXISTS "${VX_VOCAB_DIR}/${file}")
    set(path "${VX_VOCAB_DIR}/${file}")
    if(option STREQUAL "VX_T5_TOKENIZER_JSON")
      file(SHA256 "${path}" digest)
      if(NOT digest STREQUAL VX_T5_TOKENIZER_SHA256)
        message(FATAL_ERROR "the T5 tokenizer description ${path} has sha256 ${digest}, "
                            "pinned ${VX_T5_TOKENIZER_SHA256}: run scripts/setup.sh again")
      endif()
    endif()
  elseif(option STREQUAL "VX_T5_TOKENIZER_JSON")
    message(FATAL_ERROR "the T5 tokenizer description ${VX_VOCAB_DIR}/${file} is missing: run scripts/setup.sh first")
  endif()
  string(APPEND VX_VOCAB_TEXTS
    "\n    .globl VX_SYMBOL(${symbol})\n"
    "    .globl VX_SYMBOL(${symbol}_end)\n"
    "    .balign 16\n"
    "VX_SYMBOL(${symbol}):\n")
  if(path)
    file(SHA256 "${path}" digest)
    string(APPEND VX_VOCAB_TEXTS "    .incbin \"${path}\"\nVX_LOCAL(${symbol}_${digest}):\n")
    list(APPEND VX_VOCAB_PATHS "${path}")
  endif()
  string(APPEND VX_VOCAB_TEXTS "VX_SYMBOL(${symbol}_end):\n")
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VX_VOCAB_PATHS})

set(VX_VOCAB_ASM "${CMAKE_BINARY_DIR}/generated/builtin_vocab.S")
configure_file("${PROJECT_SOURCE_DIR}/src/tokenizers/builtin_vocab.S.in" "${VX_VOCAB_ASM}" @ONLY)
