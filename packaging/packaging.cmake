# The Debian packages, one a component: kz-bringup (the device: programs,
# service, settings, manuals) and, where the simulated device is built,
# kz-bringup-tools (for preparing firmware on a PC).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kz-bringup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kz-bringup developers")
set(CPACK_PACKAGE_CONTACT "${KZ_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The same commit gives the same packages, byte for byte: their archives
# carry the commit's time, not the clock's (source_date.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/source_date.cmake)
set(CPACK_KZ_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KZ_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog)

if(KZ_STATIC)
  set(CPACK_COMPONENTS_ALL device)
else()
  set(CPACK_COMPONENTS_ALL device tools)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME kz-bringup)
set(CPACK_COMPONENT_DEVICE_DESCRIPTION "touch controller bring-up and Bluetooth firmware selection
kz-touchd brings up the device's multi-touch controller at boot: it builds
the download sequence from a firmware property list and the calibration
records of the board's SysCfg partition, downloads it to the controller
through the touch driver, reads the controller's identity, hands it to the
driver and stays resident. It runs as a systemd service started by the
driver's device.

kz-touchd-check tells what kz-touchd would send, from the same firmware
list, firmware files and SysCfg partition and with the same messages,
without opening the touch device: for a board whose touch screen stays
dead, or an image build that checks its firmware before shipping.

patchsel selects the Bluetooth controller firmware image that matches the
chip, revision, module and module vendor from a pack of HCD images, or
lists the pack.")
# The settings are the administrator's once installed: a conffile.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles "${KZ_SETTINGS_FILE}\n")
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/postinst ${CMAKE_CURRENT_SOURCE_DIR}/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/postrm)
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(KZ_STATIC)
  # The service's maintainer scripts enable it with deb-systemd-helper; the
  # generator reads the settings with awk (reading a whole file as one
  # record, RS = "^$", which both these awks do).
  set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), mawk | gawk")
else()
  set(CPACK_DEBIAN_DEVICE_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), mawk | gawk")
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kz-bringup-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOLS_DEPENDS device)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "simulated touch device and sample generators for kz-bringup
For preparing and checking firmware on a PC: kzsim-run runs kz-touchd (or
any program) with a simulated touch device and controller preloaded and
tells what the controller received; kzsim-summary summarises a transcript;
make-mtprops, make-syscfg and make-hcd-pack write sample firmware files,
SysCfg images and HCD packs.")

include(CPack)
