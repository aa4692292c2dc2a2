# Applied to the whole tree so that every library and test of a sanitizer build is instrumented.
if(ZIRK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZIRK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ZIRK_SANITIZE STREQUAL "fuzzer")
  # libFuzzer builds (clang only, scripts/fuzz.sh): coverage for the fuzzer plus ASan+UBSan; only the fuzz
  # targets link the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ZIRK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZIRK_SANITIZE must be empty, 'address', 'thread' or 'fuzzer', not '${ZIRK_SANITIZE}'")
endif()
