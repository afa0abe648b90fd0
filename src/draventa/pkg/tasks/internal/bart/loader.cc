#include "draventa/pkg/tasks/internal/bart/loader.h"

namespace draventa::tasks::internal::bart {

bool IsCompleteBart(const models::bart::Model* bart) {
  return bart != nullptr && bart->Embeddings != nullptr && bart->Encoder != nullptr &&
         bart->Decoder != nullptr && bart->Encoder->Embeddings != nullptr &&
         bart->Decoder->Embeddings != nullptr &&
         bart->Encoder->Embeddings->PositionalEncoder != nullptr &&
         bart->Decoder->Embeddings->PositionalEncoder != nullptr;
}

common::Error ModelFailure(const common::Error& cause) {
  return common::Error::Wrap("failed to load bart model", cause);
}

}  // namespace draventa::tasks::internal::bart
