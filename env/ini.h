// A reader for sectioned key-value text files ("[Section]" headers and
// "key=value" lines). Stateless: every call reads the file again.
#pragma once

// Reads `key` of `section` from the file at `path` into `out` (`out_size`
// bytes, always NUL-terminated). 1 when found; 0 otherwise, after copying
// `default_value` (when not null) into `out`. A null section, key, out or
// path, or an out_size below 1, gives 0 with `out` untouched.
int ini_get_value(const char *section, const char *key, char *out, int out_size, const char *default_value,
                  const char *path);

// The first 0x28000 bytes of the file, NUL-terminated, into `buffer`
// (at least INI_TEXT_MAX + 1 bytes). 1 when read, 0 when it cannot be opened.
constexpr int INI_TEXT_MAX = 0x28000;
int ini_load_text(const char *path, char *buffer, int *length);

// Finds `key` in the sections named `section` of `text`; the six outputs are
// character indexes (section name start, body start, key line start, last
// character before '=', value start, value end exclusive). 1 when found.
int ini_find_key(const char *section, const char *key, const char *text, int *section_start, int *body_start,
                 int *key_start, int *key_end, int *value_start, int *value_end);

// Removes leading and trailing blanks (space, tab) in place.
char *str_trim(char *text);
// Copies at most n characters of source and terminates destination.
char *str_copy_n(char *destination, const char *source, int n);
