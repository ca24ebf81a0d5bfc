// The root component: the screen flow of appFlow.ts drawn as the card.

import { useRef } from "react";
import { useUpdater } from "./updater";
import { useAppFlow } from "./appFlow";
import { cardMode, currentView, showsBanner } from "./lib/view";
import { AccountMenu } from "./components/AccountMenu";
import { Banner, BannerAnnouncer } from "./components/Banner";
import { Card } from "./components/Card";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { Header } from "./components/Header";
import { View } from "./components/View";
import { useScreenFocus } from "./screenFocus";

export function App() {
  const { state, actions } = useAppFlow();
  const { screen, busy, profile, version, banner, online } = state;
  const updater = useUpdater();

  const view = currentView(screen, busy, online);
  const mode = cardMode(view);
  const content = useRef<HTMLDivElement>(null);
  useScreenFocus(content, view);

  // The menu has a boundary of its own, so a profile it cannot draw leaves the header.
  const menu = mode.accountMenu ? (
    <ErrorBoundary resetKey={view} onError={actions.crashed}>
      <AccountMenu
        profile={profile}
        onPermissions={() => actions.send({ type: "openPermissions" })}
        onSettings={() => actions.send({ type: "openSettings" })}
        onSignOut={actions.signOut}
      />
    </ErrorBoundary>
  ) : null;

  const bannerShown = showsBanner(view, banner);
  return (
    <Card recording={mode.recording} view={view}>
      <ErrorBoundary resetKey={`header:${mode.recording}`} onError={actions.crashed}>
        <Header recording={mode.recording} version={version} menu={menu} />
      </ErrorBoundary>
      <div className="body">
        <div className="body-content" ref={content}>
          <ErrorBoundary resetKey={view} onError={actions.crashed}>
            <View view={view} state={state} actions={actions} updater={updater} />
          </ErrorBoundary>
        </div>
      </div>
      {bannerShown && <Banner key={banner} text={banner} />}
      <BannerAnnouncer text={bannerShown ? banner : ""} />
    </Card>
  );
}
