# Debian packages of a build: `cmake --build <build> --target package` (or `cpack -G DEB` in
# the build folder) packages what is built there, one package per install component, for the
# prefix /usr. Every install() rule names one of the components declared below.

set(EARLOBE_LARYNX_MAINTAINER "Earlobe & Larynx developers <earlobe-larynx@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME earlobe-larynx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${EARLOBE_LARYNX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on system libraries come from the binaries (dpkg-shlibdeps); those between our
# own packages are exact versions, as the libraries are built and tested together.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds our own libraries, which no installed package provides yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Files every package carries in /usr/share/doc/<package>. They are installed only when a
# component is installed by name, as CPack does, never by a plain `cmake --install`.
set(debian_doc_dir ${CMAKE_BINARY_DIR}/debian)
string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# earlobe_larynx_debian_package(<component> <package> SECTION <section>
#                               SUMMARY <line> DESCRIPTION <lines>...
#                               [DEPENDS <components>...] [SYSTEM_DEPENDS <debian packages>...]
#                               [RECOMMENDS <debian packages>...] [LDCONFIG])
#
# LDCONFIG: the package holds shared libraries in the linker's search path, and has dpkg
# run ldconfig once after all packages of a run are unpacked.
function(earlobe_larynx_debian_package component package)
    cmake_parse_arguments(ARG "LDCONFIG" "SECTION;SUMMARY" "DESCRIPTION;DEPENDS;SYSTEM_DEPENDS;RECOMMENDS" ${ARGN})
    string(TOUPPER ${component} key)

    set(CPACK_DEBIAN_${key}_PACKAGE_NAME ${package} PARENT_SCOPE)
    set(CPACK_DEBIAN_${key}_PACKAGE_SECTION ${ARG_SECTION} PARENT_SCOPE)
    list(JOIN ARG_DESCRIPTION "\n" description)
    set(CPACK_DEBIAN_${key}_DESCRIPTION "${ARG_SUMMARY}\n${description}" PARENT_SCOPE)
    set(CPACK_COMPONENT_${key}_DEPENDS ${ARG_DEPENDS} PARENT_SCOPE)
    if(ARG_SYSTEM_DEPENDS)
        list(JOIN ARG_SYSTEM_DEPENDS ", " depends)
        set(CPACK_DEBIAN_${key}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
    endif()
    if(ARG_RECOMMENDS)
        list(JOIN ARG_RECOMMENDS ", " recommends)
        set(CPACK_DEBIAN_${key}_PACKAGE_RECOMMENDS "${recommends}" PARENT_SCOPE)
    endif()

    if(ARG_LDCONFIG)
        set(CPACK_DEBIAN_${key}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers PARENT_SCOPE)
    endif()

    set(PACKAGE ${package})
    set(VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
    set(MAINTAINER ${EARLOBE_LARYNX_MAINTAINER})
    set(DATE ${debian_date})
    set(doc ${debian_doc_dir}/${package})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${doc}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

earlobe_larynx_debian_package(hostkit libearlobe-larynx-hostkit0
    SECTION libs
    LDCONFIG
    SUMMARY "host facilities of the Earlobe & Larynx speech libraries"
    DESCRIPTION
        "What the dictation and read-aloud libraries need from the application that"
        "loads them: message translation through gettext, a per-user configuration"
        "file, a message banner, the standard Close button, a dialog size keeper, and"
        "helpers for child processes and folders.")
earlobe_larynx_debian_package(dictation libearlobe0
    SECTION libs
    SUMMARY "offline dictation with Whisper models for Qt applications"
    DESCRIPTION
        "A streaming dictation device (earlobe) and the setup of its python"
        "environment, models and settings with the widgets for it (earlobe_setup)."
        "The speech is recognised on this machine by whisper_helper.py, from the"
        "earlobe-larynx-tools package, in a per-user virtual environment."
    DEPENDS hostkit
    SYSTEM_DEPENDS python3 python3-venv
    RECOMMENDS earlobe-larynx-tools
    LDCONFIG)
earlobe_larynx_debian_package(readaloud liblarynx0
    SECTION libs
    SUMMARY "offline read-aloud with Kokoro voices for Qt applications"
    DESCRIPTION
        "A speech engine with audio output (larynx), the setup of its python"
        "environment and voice catalogue with the widgets for it (larynx_setup), and"
        "the QTextToSpeech engine plug-in \"kokoro\" that gives every Qt application"
        "these voices. The speech is made on this machine by kokoro_helper.py, from the"
        "earlobe-larynx-tools package, in a per-user virtual environment."
    DEPENDS hostkit
    SYSTEM_DEPENDS python3 python3-venv espeak-ng
    RECOMMENDS earlobe-larynx-tools
    LDCONFIG)
earlobe_larynx_debian_package(hostkit-dev libearlobe-larynx-hostkit-dev
    SECTION libdevel
    SUMMARY "host facilities of the Earlobe & Larynx speech libraries (development files)"
    DESCRIPTION
        "Headers, the CMake package HostKit and the pkg-config file hostkit.pc."
    DEPENDS hostkit
    SYSTEM_DEPENDS qt6-base-dev)
earlobe_larynx_debian_package(dictation-dev libearlobe-dev
    SECTION libdevel
    SUMMARY "offline dictation with Whisper models for Qt applications (development files)"
    DESCRIPTION
        "Headers, the CMake package Earlobe and the pkg-config file earlobe.pc for"
        "building a host of the dictation device."
    DEPENDS dictation hostkit-dev
    SYSTEM_DEPENDS qt6-base-dev)
# find_package(Qt6 TextToSpeech) needs QtQmlIntegration, which qt6-speech-dev does not pull in.
earlobe_larynx_debian_package(readaloud-dev liblarynx-dev
    SECTION libdevel
    SUMMARY "offline read-aloud with Kokoro voices for Qt applications (development files)"
    DESCRIPTION
        "Headers, the CMake package Larynx and the pkg-config file larynx.pc for"
        "building a host of the read-aloud engine."
    DEPENDS readaloud hostkit-dev
    SYSTEM_DEPENDS qt6-base-dev qt6-multimedia-dev qt6-speech-dev qt6-declarative-dev)
# The set-up libraries and the setup tool create the virtual environments with python3 -m venv;
# Kokoro speaks through espeak-ng's phonemes, dictation does without it.
earlobe_larynx_debian_package(tools earlobe-larynx-tools
    SECTION sound
    SUMMARY "offline dictation and read-aloud: helper scripts, editor and command-line tools"
    DESCRIPTION
        "The python helpers whisper_helper.py and kokoro_helper.py that the Earlobe"
        "and Larynx libraries run, the demo editor earlobe-larynx-editor, and the"
        "command-line tools earlobe-dictate, larynx-say and earlobe-larynx-setup,"
        "which installs the Whisper and Kokoro python environments, models and voices"
        "for the user."
    DEPENDS dictation readaloud
    SYSTEM_DEPENDS python3 python3-venv
    RECOMMENDS espeak-ng)

set(CPACK_COMPONENTS_ALL hostkit dictation readaloud hostkit-dev dictation-dev readaloud-dev tools)

include(CPack)
