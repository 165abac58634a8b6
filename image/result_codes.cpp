#include "image/result_codes.h"

#include "log/logger.h"

namespace {

struct CodeText {
    int code;
    const char *text;
};

// Codes without an entry have no text. -83 shares -84's text on purpose:
// the display and the logs have always shown both as an address error.
constexpr CodeText kCodeTexts[] = {
    {UPD_MSG_PART_VERSION_SAME, "UPD_MSG_PART_VERSION_SAME\n"},
    {UPD_MSG_NO_SUPPORT_RTC_SD8563, "UPD_MSG_NO_SUPPORT_RTC_SD8563\n"},
    {UPD_MSG_NO_SUPPORT_SECURITY_TO_UNSECURITY, "UPD_MSG_NO_SUPPORT_SECURITY_TO_UNSECURITY\n"},
    {UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE, "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE\n"},
    {UPD_MSG_PART_NUM_ERR, "UPD_MSG_PART_NUM_ERR\n"},
    {UPD_MSG_SET_ENV_FAILED, "UPD_MSG_SET_ENV_FAILED\n"},
    {UPD_MSG_FLASH_WRITE_ERR, "UPD_MSG_FLASH_WRITE_ERR\n"},
    {UPD_MSG_FLASH_ERASE_ERR, "UPD_MSG_FLASH_ERASE_ERR\n"},
    {UPD_MSG_MTD_OPEN_ERR, "UPD_MSG_MTD_ADDR_ERR\n"},
    {UPD_MSG_MTD_ADDR_ERR, "UPD_MSG_MTD_ADDR_ERR\n"},
    {UPD_MSG_MTD_ENV_LOSED, "UPD_MSG_MTD_ENV_LOSED\n"},
    {UPD_MSG_ROM_VERSION_SAME, "UPD_MSG_ROM_VERSION_SAME\n"},
    {UPD_MSG_READ_HWVERSION_FAILED, "UPD_MSG_READ_HWVERSION_FAILED\n"},
    {UPD_MSG_READ_ENV_FAILED, "UPD_MSG_READ_ENV_FAILED\n"},
    {UPD_MSG_PARTITION_TYPE_ERROR, "UPD_MSG_PARTITION_TYPE_ERROR\n"},
    {UPD_MSG_PARTITION_ID_ERROR, "UPD_MSG_PARTITION_ID_ERROR\n"},
    {UPD_MSG_PART_CHECKSUM_ERR, "UPD_MSG_PART_CHECKSUM_ERR\n"},
    {UPD_MSG_PART_HEADER_CHECKSUM_ERR, "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n"},
    {UPD_MSG_PART_HEADER_RPAT_ERR, "UPD_MSG_PART_HEADER_RPAT_ERR\n"},
    {UPD_MSG_MATCH_ID_ERR, "UPD_MSG_MATCH_ID_ERR\n"},
    {UPD_MSG_MACHINE_ID_ERR, "UPD_MSG_MACHINE_ID_ERR\n"},
    {UPD_MSG_OEM_VERSION_ERR, "UPD_MSG_OEM_VERSION_ERR\n"},
    {UPD_MSG_ROM_CHECKSUM_ERR, "UPD_MSG_ROM_CHECKSUM_ERR\n"},
    {UPD_MSG_ROM_HEADER_CHECKSUM_ERR, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"},
    {UPD_MSG_ROM_HEADER_RROM_ERR, "UPD_MSG_ROM_HEADER_RROM_ERR\n"},
    {UPD_MSG_ARG_ADDR_ERR, "UPD_MSG_ARG_ADDR_ERR\n"},
};

}  // namespace

const char *upd_msg_text(int code) {
    for (const CodeText &entry : kCodeTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

void print_upd_msg(int code) {
    const char *text = upd_msg_text(code);
    if (text != nullptr) {
        // The text is the whole format; none of the texts holds a '%'.
        log_error("%s", text);
    }
}
