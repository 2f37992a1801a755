# Options for the project's own targets (never applied to JUCE).
add_library (quorvalen_options INTERFACE)
target_compile_options (quorvalen_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

if (QUORVALEN_SANITIZE)
    target_compile_options (quorvalen_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options (quorvalen_options INTERFACE -fsanitize=address,undefined)
    # A position-independent executable this size spends about half of every
    # start in the dynamic loader's relocations; the test run starts one
    # process per test, so the sanitized executables are linked at fixed addresses.
    target_link_options (quorvalen_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# A ThreadSanitizer tree for the concurrency stress tests (not combinable with ASan).
option (QUORVALEN_TSAN "Build our own code with ThreadSanitizer" OFF)
if (QUORVALEN_TSAN)
    target_compile_options (quorvalen_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options (quorvalen_options INTERFACE -fsanitize=thread)
endif()
