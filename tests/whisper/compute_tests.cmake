# The numeric core: ops and blocks against naive loops.
tovira_test(whisper_ops_test SOURCES ops_test.cpp blocks_test.cpp LINK tovira_whisper_layers)

# The model on the real tiny checkpoint (fetched by the fixture).
tovira_test(whisper_model_test SOURCES whisper_model_test.cpp LINK tovira_whisper_models)
tovira_whisper_model_test(whisper_model_test)

# Token-exact against the reference's greedy transcriptions, on tiny and (but for the Debug
# builds of the sanitizers, at -O0) on base. Debug builds take a few clips unless
# TOVIRA_EXACTNESS_CLIPS names others: two English voices, one German clip and pink noise.
set(exactness_models tiny)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND exactness_models base)
endif()
foreach(model ${exactness_models})
  tovira_test(whisper_exactness_${model}_test SOURCES exactness_test.cpp
    LINK tovira_whisper_models tovira_whisper_frontend tovira_test_wav nlohmann_json::nlohmann_json)
  string(SUBSTRING ${model} 0 1 initial)
  string(TOUPPER ${initial} initial)
  string(SUBSTRING ${model} 1 -1 rest)
  target_compile_definitions(whisper_exactness_${model}_test PRIVATE
    EXACTNESS_SUITE=Exactness${initial}${rest}
    $<$<CONFIG:Debug>:TOVIRA_EXACTNESS_DEFAULT_CLIPS="en_us_fox,flite_slt_doctor,de_morning,noise_pink">)
  tovira_whisper_model_test(whisper_exactness_${model}_test MODEL openai/whisper-${model})
endforeach()
