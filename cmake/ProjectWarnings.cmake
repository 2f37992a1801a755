# Options for the project's own targets (never applied to JUCE).
add_library (quorvalen_options INTERFACE)
target_compile_options (quorvalen_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# The test executables are hundreds of megabytes with the sanitizers: lld
# links them in seconds where the default linker takes half a minute.
target_link_options (quorvalen_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fuse-ld=lld>)

if (QUORVALEN_SANITIZE)
    # Without the dynamic-type check: it validates a type it meets for the
    # first time by probing memory through a pipe, and in a process that has
    # run out of descriptors (which the backend must survive, and its tests
    # bring about) the probe fails and the check ends the process over a sound
    # object. AddressSanitizer still catches the use of freed objects.
    target_compile_options (quorvalen_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined
        $<$<CXX_COMPILER_ID:Clang>:-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizer-ignorelist.txt>)
    target_link_options (quorvalen_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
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
