# Runs the layout generator into OUT and compares each file with the one in EXPECTED.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${GENERATOR} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the generator failed (${rc})")
endif()
foreach(f languages.plist languages-rdp.plist MappingDictionary.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${f} ${EXPECTED}/${f} RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    message(FATAL_ERROR "resources/keyboard/${f} is not what xkb-data gives today: "
                        "run `cmake --build <build> --target keyboard_layouts` and commit the result")
  endif()
endforeach()
