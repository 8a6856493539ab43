# The numeric core: ops and blocks against naive loops.
tovira_test(whisper_ops_test SOURCES ops_test.cpp blocks_test.cpp LINK tovira_whisper_layers)

# The model on the real tiny checkpoint (fetched by the fixture).
tovira_test(whisper_model_test SOURCES whisper_model_test.cpp LINK tovira_whisper_models)
tovira_whisper_model_test(whisper_model_test)
