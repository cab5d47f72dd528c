# Installs the build into a fresh prefix, then configures, builds and runs the application of
# tests/install against it, as a user of the installed SDK would.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN}: ${rc}\n${out}")
    endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(header kelvix/SimpleXML.h kelvix/debug/device/FileControlDevice.h
        kelvix/debug/imgproc/ImageProcessing.h)
    if(NOT EXISTS ${prefix}/include/${header})
        message(FATAL_ERROR "${header} is not installed")
    endif()
endforeach()
run(${CMAKE_COMMAND} -S ${APP} -B ${WORK}/app -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DKELVIX_TEST_DEVICE_DIR=${DEVICE_DIR})
run(${CMAKE_COMMAND} --build ${WORK}/app)
run(${WORK}/app/debug_application ${WORK})
# A program linked by pkg-config alone starts without a library path.
file(GLOB_RECURSE pc ${prefix}/kelvix.pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
                        pkg-config --cflags --libs kelvix
                OUTPUT_VARIABLE flags COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(WRITE ${WORK}/pc/main.cpp "#include <kelvix/kelvix_c.h>\n"
     "int main() { return zol_kelvix_terminate() == -1 ? 0 : 1; }\n")
run(${CXX} ${WORK}/pc/main.cpp ${flags} -o ${WORK}/pc/app)
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK}/pc/app)
