import { useCallback, useState } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import { App } from "./App";
import { CrashedCard } from "./components/CrashedCard";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { ThemeProvider } from "./theme";

// The last line of defence: whatever fails, the window keeps a card that says what.
function Root() {
  const [error, setError] = useState("");
  const onError = useCallback((text: string) => setError(text), []);
  return (
    <ErrorBoundary resetKey="root" onError={onError} fallback={<CrashedCard error={error} />}>
      <ThemeProvider>
        <App />
      </ThemeProvider>
    </ErrorBoundary>
  );
}

createRoot(document.getElementById("root")!).render(
  <Root />,
);
