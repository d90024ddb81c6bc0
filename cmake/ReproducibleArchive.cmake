# CPack runs this after it has made the release archive: the archive is written again with its
# entries sorted by name and fixed metadata (times from SOURCE_DATE_EPOCH, or 1980-01-01), so that
# the same source gives the same bytes; then SHA256SUMS is written beside it.
find_program(PI_PYTHON NAMES python3 python)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${archive} NAME_WLE)
  set(folder ${CPACK_PACKAGE_DIRECTORY})  # where CPack puts the archive once this script has run
  if(PI_PYTHON)
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch STREQUAL "")
      set(epoch 315532800)
    endif()
    include(${CMAKE_CURRENT_LIST_DIR}/SignKit.cmake)
    execute_process(COMMAND ${PI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../scripts/repack-zip.py
                            ${CPACK_TEMPORARY_DIRECTORY} ${name} ${archive} --epoch ${epoch}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not write ${archive} again")
    endif()
  else()
    message(WARNING "no Python: ${archive} is CPack's own, in directory-listing order")
  endif()
  file(SHA256 ${archive} hash)
  get_filename_component(file ${archive} NAME)
  file(WRITE ${folder}/SHA256SUMS "${hash}  ${file}\n")
endforeach()
