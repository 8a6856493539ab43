# The numeric core: ops and blocks against naive loops.
tovira_test(whisper_ops_test SOURCES ops_test.cpp blocks_test.cpp LINK tovira_whisper_layers)
