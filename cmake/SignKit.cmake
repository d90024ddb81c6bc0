# Included by the archive step before the staged kit is packed: signs the helper and the console
# client with Authenticode (SHA-256) when PI_SIGN_PFX names a PFX file and PI_SIGN_PASSWORD_FILE a
# file holding its password (read by osslsigncode itself, never put on a command line). The
# signing time is the archive's (`epoch`), and nothing is fetched from a time-stamp server, so the
# same key and commit give the same signed bytes. Without both variables the kit stays unsigned.
set(pi_pfx "$ENV{PI_SIGN_PFX}")
set(pi_password_file "$ENV{PI_SIGN_PASSWORD_FILE}")
if(pi_pfx AND pi_password_file)
  find_program(PI_OSSLSIGNCODE osslsigncode)
  if(NOT PI_OSSLSIGNCODE)
    message(FATAL_ERROR "PI_SIGN_PFX is set, but osslsigncode is missing (scripts/setup.sh installs it)")
  endif()
  foreach(exe TarnwickPluginInstaller PluginInstallerClient)
    set(staged ${CPACK_TEMPORARY_DIRECTORY}/bin/${exe}.exe)
    execute_process(COMMAND ${PI_OSSLSIGNCODE} sign -pkcs12 ${pi_pfx} -readpass ${pi_password_file} -h sha256
                            -n "Tarnwick Plugin Installer" -time ${epoch} -in ${staged} -out ${staged}.signed
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
    if(failed)
      file(REMOVE ${staged}.signed)
      message(FATAL_ERROR "could not sign ${exe}.exe: ${errors}")
    endif()
    file(RENAME ${staged}.signed ${staged})
  endforeach()
endif()
