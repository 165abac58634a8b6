// The start-up rules of the raw-Ethernet log channel: whether the settings
// file /data/debug_file (section LOGSERVER) switches it on for this process,
// and with which addresses. Kept apart from the logger because it reads the
// settings file and runs a shell command.
#pragma once

// EtherType and interface of the channel opened by the start-up rules.
constexpr unsigned short MACLOG_ETHERTYPE = 0xF123;
constexpr const char *MACLOG_IFNAME = "br0";

// Reads the settings and, when remote logging is on and `pszName` is in the
// "process" list (or the list is "all"), opens the channel with maclog_open.
// Every outcome, the success included, is one error-level line starting with
// "_cfg_maclog_init:". Remote logging stays off on any refusal.
void _cfg_maclog_init(const char *pszName);
