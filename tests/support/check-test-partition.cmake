# Checks that the ctest entries of quorvalen_tests run every case exactly once:
# each case the executable lists matches exactly one of the filters that split
# the run (the per-case groups and the shards' complement filter).
#
#   cmake -DTEST_EXECUTABLE=<path> -DGROUPS=<name=filter|name=filter|...> -P check-test-partition.cmake

cmake_minimum_required (VERSION 3.22)

function (list_cases filter outVar)
    set (arguments --gtest_list_tests)
    if (NOT filter STREQUAL "")
        list (APPEND arguments "--gtest_filter=${filter}")
    endif()
    execute_process (COMMAND "${TEST_EXECUTABLE}" ${arguments}
        OUTPUT_VARIABLE listing
        RESULT_VARIABLE result)
    if (NOT result EQUAL 0)
        message (FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result})")
    endif()
    # "Suite." lines, then "  Case" lines; a parameterised case ends with
    # "  # GetParam() = …", which is not part of its name.
    string (REPLACE ";" "\\;" listing "${listing}")
    string (REPLACE "\n" ";" lines "${listing}")
    set (cases)
    set (suite "")
    foreach (line IN LISTS lines)
        string (REGEX REPLACE " *#.*$" "" line "${line}")
        if (line MATCHES "^([^ ].*)$")
            set (suite "${CMAKE_MATCH_1}")
        elseif (line MATCHES "^  +(.+)$")
            list (APPEND cases "${suite}${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set (${outVar} "${cases}" PARENT_SCOPE)
endfunction()

list_cases ("" allCases)
list (LENGTH allCases allCount)
if (allCount EQUAL 0)
    message (FATAL_ERROR "${TEST_EXECUTABLE} lists no case")
endif()

string (REPLACE "|" ";" groups "${GROUPS}")
set (claimed)
foreach (group IN LISTS groups)
    string (REGEX MATCH "^[^=]*" name "${group}")
    string (REGEX REPLACE "^[^=]*=" "" filter "${group}")
    list_cases ("${filter}" cases)
    list (LENGTH cases count)
    message (STATUS "${name}: ${count} cases")
    list (APPEND claimed ${cases})
endforeach()

# Sorted lists compare in one go; the slow search for the culprits runs only
# when they differ.
set (distinct ${claimed})
list (REMOVE_DUPLICATES distinct)
list (SORT distinct)
list (SORT allCases)
list (LENGTH claimed claimedCount)
list (LENGTH distinct distinctCount)
if (NOT claimedCount EQUAL distinctCount OR NOT distinct STREQUAL allCases)
    set (problems "")
    foreach (case IN LISTS distinct)
        list (FIND claimed "${case}" first)
        list (REMOVE_AT claimed ${first})
        if ("${case}" IN_LIST claimed)
            string (APPEND problems "  ${case} runs in two entries\n")
        endif()
    endforeach()
    foreach (case IN LISTS allCases)
        if (NOT "${case}" IN_LIST distinct)
            string (APPEND problems "  ${case} runs in no entry\n")
        endif()
    endforeach()
    message (FATAL_ERROR "The ctest entries do not run each of the ${allCount} cases once:\n${problems}")
endif()
message (STATUS "${allCount} cases, each in exactly one entry")
