# Run by the build before it embeds a payload: every file must stand, and
# every compressed one (its name ends in '_') must expand, checked with
# `hzl t`. The first file that fails stops the build with one message that
# names it.
#
# cmake -DHZL=<hzl> -DPAYLOAD_DIR=<folder> -DFILES=<name;...> -DSTAMP=<file>
#       -P CheckPayload.cmake
foreach(name IN LISTS FILES)
  set(path "${PAYLOAD_DIR}/${name}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "The payload folder ${PAYLOAD_DIR} lacks ${name}")
  endif()
  if(name MATCHES "_$")
    execute_process(COMMAND "${HZL}" t "${path}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT result EQUAL 0)
      string(STRIP "${said}" said)
      message(FATAL_ERROR "The payload file ${path} does not expand: ${said}")
    endif()
  endif()
endforeach()
file(TOUCH "${STAMP}")
