#include "engine/preview/PreviewPlayer.h"

namespace quorvalen
{

PreviewPlayer::PreviewPlayer() = default;
PreviewPlayer::~PreviewPlayer() = default;

} // namespace quorvalen
