# Velmora's Debian package, velmora_<version>_amd64.deb:
#   cmake --build build --target package
# The bundle (bin/, Frameworks/, Resources/) goes to /opt/velmora as it is
# laid out in the build folder, with /usr/bin/velmora linking to the program
# and the desktop integration (entry, icons, metainfo) and the documentation
# under /usr/share. Dependencies are computed by dpkg-shlibdeps.
#
# A plain `cmake --install build --prefix DIR` installs the bundle into DIR
# with the desktop entry and icons under DIR/share instead.

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_gen ${PROJECT_BINARY_DIR}/packaging)
set(app_id app.velmora.desktop)
set(VELMORA_PACKAGE_PREFIX /opt/velmora)
set(VELMORA_HOMEPAGE "https://velmora.app" CACHE STRING "Velmora's home page, named in the package metadata")
set(VELMORA_SCREENSHOTS_URL "${VELMORA_HOMEPAGE}/screenshots" CACHE STRING
    "where the screenshots of docs/screenshots are published, for the AppStream metainfo")
set(VELMORA_MAINTAINER "The Velmora developers <packages@velmora.app>" CACHE STRING
    "the package's maintainer, name and address")
find_program(VELMORA_GZIP gzip REQUIRED)

# --- Icons: the scalable mark and PNG renderings of it ------------------------
# Rendered by the pinned node the tests run on, so no image tool is needed.
set(mark ${PROJECT_SOURCE_DIR}/pages/shared/eclipse.svg)
set(icon_sizes 16 24 32 48 64 128 256 512)
set(icons "")
foreach(size IN LISTS icon_sizes)
  set(png ${pkg_gen}/icons/${size}x${size}/${app_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_gen}/icons/${size}x${size}
    COMMAND ${VELMORA_NODE} ${pkg_src}/render-icon.mjs ${mark} ${size} ${png}
    DEPENDS ${mark} ${pkg_src}/render-icon.mjs ${CMAKE_BINARY_DIR}/engine/npm/installed.stamp
    COMMENT "Rendering the ${size}x${size} icon" VERBATIM)
  list(APPEND icons ${png})
endforeach()

# --- Desktop entry, metainfo, changelog and copyright ------------------------
# The entry of the package starts the command on the PATH; the entry of a
# plain install names the program inside its prefix.
set(VELMORA_EXEC velmora)
configure_file(${PROJECT_SOURCE_DIR}/apps/desktop/velmora.desktop.in ${pkg_gen}/package/${app_id}.desktop @ONLY)
set(VELMORA_EXEC ${CMAKE_INSTALL_PREFIX}/bin/velmora)
configure_file(${PROJECT_SOURCE_DIR}/apps/desktop/velmora.desktop.in ${pkg_gen}/prefix/${app_id}.desktop @ONLY)

string(TIMESTAMP VELMORA_RELEASE_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${pkg_src}/${app_id}.metainfo.xml.in ${pkg_gen}/${app_id}.metainfo.xml @ONLY)

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${pkg_gen}/changelog CONTENT
"velmora (${PROJECT_VERSION}) stable; urgency=medium

  * Velmora ${PROJECT_VERSION}.

 -- ${VELMORA_MAINTAINER}  ${changelog_date}
")
configure_file(${pkg_src}/velmora.1 ${pkg_gen}/velmora.1 @ONLY)

set(engine_npm_dir ${PROJECT_BINARY_DIR}/engine/npm)
foreach(doc changelog velmora.1)
  add_custom_command(OUTPUT ${pkg_gen}/${doc}.gz
    COMMAND ${VELMORA_GZIP} -9 -n -c ${pkg_gen}/${doc} > ${pkg_gen}/${doc}.gz
    DEPENDS ${pkg_gen}/${doc} VERBATIM)
endforeach()
add_custom_command(OUTPUT ${pkg_gen}/copyright
  COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${pkg_src}/copyright.in -DOUTPUT=${pkg_gen}/copyright
          -DNPM_DIR=${engine_npm_dir} -DFONT_LICENSE=${PROJECT_SOURCE_DIR}/pages/shared/inter-LICENSE.txt
          -P ${pkg_src}/copyright.cmake
  DEPENDS ${pkg_src}/copyright.in ${pkg_src}/copyright.cmake ${engine_npm_dir}/installed.stamp
  COMMENT "Writing the package's copyright file" VERBATIM)
add_custom_target(package-files ALL DEPENDS ${icons} ${pkg_gen}/changelog.gz ${pkg_gen}/velmora.1.gz ${pkg_gen}/copyright)
add_dependencies(package-files engine-bundle)

# The command on the PATH: a link into the bundle, so the program still finds
# its engine and manifest beside itself.
file(CREATE_LINK ${VELMORA_PACKAGE_PREFIX}/bin/velmora ${pkg_gen}/velmora SYMBOLIC)

# --- Installation rules ------------------------------------------------------
# Component "desktop": a plain install under its prefix.
install(FILES ${pkg_gen}/prefix/${app_id}.desktop DESTINATION share/applications COMPONENT desktop)
install(FILES ${mark} DESTINATION share/icons/hicolor/scalable/apps RENAME ${app_id}.svg COMPONENT desktop)

# Component "package": only the .deb, at fixed places outside its prefix.
install(FILES ${pkg_gen}/velmora DESTINATION /usr/bin COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${pkg_gen}/package/${app_id}.desktop DESTINATION /usr/share/applications
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${mark} DESTINATION /usr/share/icons/hicolor/scalable/apps RENAME ${app_id}.svg
  COMPONENT package EXCLUDE_FROM_ALL)
foreach(size IN LISTS icon_sizes)
  install(FILES ${pkg_gen}/icons/${size}x${size}/${app_id}.png
    DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps COMPONENT package EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${pkg_gen}/${app_id}.metainfo.xml DESTINATION /usr/share/metainfo COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${pkg_gen}/copyright ${pkg_gen}/changelog.gz DESTINATION /usr/share/doc/velmora
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${pkg_gen}/velmora.1.gz DESTINATION /usr/share/man/man1 COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${pkg_src}/velmora.lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME velmora
  COMPONENT package EXCLUDE_FROM_ALL)

# --- CPack -------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
set(CPACK_PACKAGE_CONTACT ${VELMORA_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${VELMORA_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
# The bundle's own files and the package's fixed places, in one package.
set(CPACK_COMPONENTS_ALL Unspecified package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELMORA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMORA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "private chat with a language model on this computer
Velmora is a desktop chat application: one window in which you talk with a
language model that runs entirely on your own computer. It checks the
machine, offers models that fit, downloads the chosen one (resumably,
verified by size and SHA-256), runs the inference engine locally behind a
per-launch token and streams each reply into the window. Chats are never
stored; nothing but the model download uses the network.")
# Depends from the libraries the program and the engine link against; the
# engine's own libraries sit beside it in Frameworks/.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${VELMORA_BUNDLE_DIR}/Frameworks)
# The graphics card is reached through Vulkan, opened at run time: without a
# driver Velmora runs on the processor. Mesa's drivers cover AMD and Intel
# cards (and a software device, which is never used). The pages carry Latin
# fonts only; replies in Chinese, Japanese or Korean and emoji need the
# system's, or they show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mesa-vulkan-drivers, fonts-noto-cjk, fonts-noto-color-emoji")
include(CPack)
