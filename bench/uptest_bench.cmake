# The path check's datagram intake is timed next to one-shot OpenSSL HMAC-SHA256 of the same bytes.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(uptest_bench PRIVATE kv_link OpenSSL::Crypto)
