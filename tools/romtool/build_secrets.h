// romtool's view of the cipher secrets: the build's own ones, read back
// through the device program's descrambler and cipher, and the translation
// that lets the build's descrambler read a header scrambled with another
// table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tools/imagebuilder/secrets_file.h"

namespace romtool {

using ByteTable = std::array<uint8_t, 256>;

// The substitution table this build descrambles with (stored byte b reads table[b]).
ByteTable build_table();
// The initialisation vector this build decrypts with.
std::array<uint8_t, 16> build_iv();

// Which parts of `secrets` equal the build's own.
struct SecretsMatch {
    bool table = false;
    bool key = false;
    bool iv = false;
    bool all() const { return table && key && iv; }
};
SecretsMatch match_build(const imagebuilder::CipherSecrets &secrets);

// Rewrites the stored bytes of a scrambled header (S from 128 to 148) so
// that the build's descrambler reads from them what `table` reads from the
// original, and adjusts the stored header checksum so that rule 1 holds for
// the result exactly when it held for the original. Only bytes 8 to 119 are
// changed; `size` bytes are available from `image`. Nothing is done for a
// header of another form, a header shorter than 140 bytes or when `table`
// is the build's.
void translate_header(uint8_t *image, size_t size, const ByteTable &table);

}  // namespace romtool
