# The programs an installation holds ship without debug information: outside debug builds
# corvane_separate_debug_info(target) moves it, with the symbol table, into
# <program>.debug beside the program in the build directory, and the program names that file
# (a GNU debug link, which gdb follows).
if(CMAKE_OBJCOPY)
  set(CORVANE_OBJCOPY ${CMAKE_OBJCOPY})
else()
  find_program(CORVANE_OBJCOPY objcopy REQUIRED)
endif()

function(corvane_separate_debug_info target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CORVANE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CORVANE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMENT "Keeping ${target}'s debug information in a file of its own"
    VERBATIM)
endfunction()
