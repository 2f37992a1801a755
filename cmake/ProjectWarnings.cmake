# Options for the project's own targets (never applied to JUCE).
add_library (quorvalen_options INTERFACE)
target_compile_options (quorvalen_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

if (QUORVALEN_SANITIZE)
    target_compile_options (quorvalen_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options (quorvalen_options INTERFACE -fsanitize=address,undefined)
endif()

# A ThreadSanitizer tree for the concurrency stress tests (not combinable with ASan).
option (QUORVALEN_TSAN "Build our own code with ThreadSanitizer" OFF)
if (QUORVALEN_TSAN)
    target_compile_options (quorvalen_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options (quorvalen_options INTERFACE -fsanitize=thread)
endif()
