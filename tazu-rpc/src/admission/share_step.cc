/*
 * Makes one attempt to join a shared bound alongside an existing place, and marks the turn refused
 * once attempts since `since` have lasted refuse_after.
 */
#include "tazu_rpc/admission/share_step.h"

namespace tazu_rpc::admission {

ShareTurn TryShare(Places& share, const Place& alongside, const std::function<Places::GiveWay()>& give_way,
                   const Places::Refresh& refresh, TimePoint since) {
  ShareTurn turn;
  turn.place = share.TryJoinAlongside(alongside, give_way(), refresh);
  if (!turn.place)
    turn.refused = Elapsed(share.now(), since) >= share.rules().shedding.refuse_after;
  return turn;
}

}  // namespace tazu_rpc::admission
