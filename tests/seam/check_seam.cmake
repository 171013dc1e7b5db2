# Compiles SOURCE with the codec library's include folders (DIRS, a list)
# and checks the outcome against EXPECT (compiles / fails).
set(flags)
foreach(dir IN LISTS DIRS)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(EXPECT STREQUAL "compiles" AND NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} should compile with the codec include folders:\n${errors}")
elseif(EXPECT STREQUAL "fails" AND result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with the codec include folders: a codec can reach the engine")
endif()
