# The slate is drawn by the Be Right Back code of the receiver.
target_link_libraries(brb_slate_bench PRIVATE kv_output)
